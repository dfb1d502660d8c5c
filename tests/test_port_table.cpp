// The port table's references: a removed ring's memory stays until its last
// reference goes, wherever that reference is (a hazard slot, a counted one
// past the slots, one that outlived its thread), and is then given back
// exactly once; Install into an entry waits for the references of the ring
// before; and none of that breaks while threads write and read ports that
// another thread removes and makes again. Runs on the test's main thread and
// the threads it starts, each test with a table of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "transport/PortTable.h"

namespace {

// What a ring's id reads once its memory was given back.
constexpr port_id kReleasedRing = -1;

// The last rings whose memory was given back are kept, marked, before they
// are freed: a reference that still reached one would read the mark (and,
// under ThreadSanitizer, race with the release that wrote it; under
// AddressSanitizer, one freed already is caught as it is touched), and a
// second release of one would find the mark already there.
struct released_rings {
	static constexpr size_t kKept = 256;

	std::mutex lock;
	std::vector<void*> kept;
	size_t next = 0;
	std::atomic<int32> count{0};
	std::atomic<int32> twice{0};

	void Keep(void* memory) {
		std::lock_guard<std::mutex> guard(lock);
		if (kept.size() < kKept) {
			kept.push_back(memory);
			return;
		}
		::operator delete(kept[next], std::align_val_t(64));
		kept[next] = memory;
		next = (next + 1) % kKept;
	}

	~released_rings() {
		for (void* memory : kept)
			::operator delete(memory, std::align_val_t(64));
	}
};

released_rings* sReleased = nullptr;

void release_ring(port_table_entry& entry) {
	auto* header = static_cast<port_ring_header*>(entry.ring.Memory());
	if (header->id == kReleasedRing)
		sReleased->twice.fetch_add(1, std::memory_order_relaxed);
	header->id = kReleasedRing;
	sReleased->count.fetch_add(1, std::memory_order_relaxed);
	sReleased->Keep(header);
}

port_id make_id(int32 index, int32 generation) {
	return (generation << kPortIndexBits) | index;
}

class PortTableTest : public ::testing::Test {
protected:
	PortTableTest() { sReleased = &fReleased; }
	~PortTableTest() override { sReleased = nullptr; }

	// Makes a ring of `capacity` slots and enters it under `id`.
	bool Install(port_id id, int32 capacity = 2) {
		const size_t bytes = PortRing::BytesFor(capacity);
		void* memory = ::operator new(bytes, std::align_val_t(64));
		PortRing::Format(memory, capacity, id, "table test");
		if (fTable->Install(id, memory, bytes, false, true, &release_ring))
			return true;
		::operator delete(memory, std::align_val_t(64));
		return false;
	}

	int32 Released() const {
		return fReleased.count.load(std::memory_order_relaxed);
	}

	// No counted reference and no hazard slot holds any entry.
	void ExpectNoReferences() {
		for (int32 i = 0; i < kMaxPorts; i++) {
			ASSERT_EQ(fTable->EntryFor(make_id(i, 1))->users.load(), 0)
			    << "entry " << i;
		}
		EXPECT_EQ(port_table_slots_in_use(), 0);
	}

	released_rings fReleased;
	std::unique_ptr<PortTable> fTable = std::make_unique<PortTable>();
};

TEST_F(PortTableTest, ARemovedRingStaysUntilItsLastReferenceGoesThenGoesOnce) {
	struct holding_case {
		const char* name;
		int references;
		// Every other reference is to a second port, removed too.
		bool twoPorts;
	};
	const holding_case cases[] = {
	    {"one reference", 1, false},
	    {"the same port twice", 2, false},
	    {"as many as the thread has slots", kPortHazardSlots, false},
	    {"more than the thread has slots", kPortHazardSlots + 3, false},
	    {"more than the slots, over two ports", kPortHazardSlots * 2 + 1, true},
	};
	int32 generation = 0;
	for (const holding_case& test : cases) {
		SCOPED_TRACE(test.name);
		generation++;
		const port_id ids[2] = {make_id(3, generation), make_id(4, generation)};
		const int ports = test.twoPorts ? 2 : 1;
		for (int p = 0; p < ports; p++)
			ASSERT_TRUE(Install(ids[p]));
		const int32 before = Released();

		std::vector<port_ref> held;
		for (int i = 0; i < test.references; i++) {
			held.push_back(fTable->Acquire(ids[i % ports]));
			ASSERT_TRUE(held.back());
		}
		for (int p = 0; p < ports; p++) {
			EXPECT_TRUE(fTable->Remove(ids[p], true));
			EXPECT_FALSE(fTable->Acquire(ids[p]));
			EXPECT_FALSE(fTable->Remove(ids[p], true));
		}
		// Dropped first to last: each port's memory goes with its own last
		// reference, and not before.
		int lastOf[2] = {};
		for (int i = 0; i < test.references; i++)
			lastOf[i % ports] = i;
		for (int i = 0; i < test.references; i++) {
			EXPECT_EQ(held[i]->ID(), ids[i % ports]);
			EXPECT_TRUE(held[i]->IsDeleted());
			held[i] = port_ref();
			int32 gone = 0;
			for (int p = 0; p < ports; p++)
				gone += lastOf[p] <= i ? 1 : 0;
			EXPECT_EQ(Released() - before, gone) << "after dropping " << i;
		}
		EXPECT_EQ(fReleased.twice.load(), 0);
		ExpectNoReferences();
	}
}

TEST_F(PortTableTest, AReferenceThatOutlivesItsThreadStillKeepsTheRing) {
	const port_id id = make_id(7, 1);
	ASSERT_TRUE(Install(id));
	port_ref kept;
	std::thread([&] { kept = fTable->Acquire(id); }).join();
	ASSERT_TRUE(kept);

	// Threads that come later take the ended thread's slots over and use
	// them: the one still held stays held.
	for (int i = 0; i < 4; i++) {
		std::thread([&] {
			for (int j = 0; j < kPortHazardSlots * 2; j++) {
				std::vector<port_ref> refs;
				for (int k = 0; k <= j; k++)
					refs.push_back(fTable->Acquire(id));
			}
		}).join();
	}
	ASSERT_TRUE(fTable->Remove(id, true));
	EXPECT_EQ(Released(), 0);
	EXPECT_EQ(kept->ID(), id);
	kept = port_ref();
	EXPECT_EQ(Released(), 1);
	ExpectNoReferences();
}

TEST_F(PortTableTest, InstallWaitsForTheReferencesOfTheRingBeforeIt) {
	const port_id old = make_id(9, 1);
	const port_id next = make_id(9, 2);
	ASSERT_TRUE(Install(old));
	std::atomic<bool> holding{false};
	std::thread holder([&] {
		port_ref ref = fTable->Acquire(old);
		holding.store(true);
		// Long enough that Install has begun to wait, far from its bound.
		std::this_thread::sleep_for(std::chrono::milliseconds(50));
	});
	while (!holding.load())
		std::this_thread::yield();
	ASSERT_TRUE(fTable->Remove(old, true));
	EXPECT_TRUE(Install(next));
	holder.join();
	EXPECT_EQ(Released(), 1);
	EXPECT_FALSE(fTable->Acquire(old));
	EXPECT_TRUE(fTable->Acquire(next));

	// A reference that is never dropped keeps the entry taken: Install gives
	// up after its wait.
	port_ref stuck = fTable->Acquire(next);
	ASSERT_TRUE(fTable->Remove(next, true));
	EXPECT_FALSE(Install(make_id(9, 3)));
	EXPECT_EQ(Released(), 1);
	stuck = port_ref();
	EXPECT_EQ(Released(), 2);
	ExpectNoReferences();
}

TEST_F(PortTableTest,
       RingsRemovedAndMadeAgainUnderWritersAndReadersGoExactlyOnce) {
	constexpr int32 kEntries = 3;
	constexpr int32 kFirstIndex = 20;
	constexpr int kRounds = 20000;
	constexpr int kWorkers = 4;
	std::atomic<port_id> current[kEntries];
	for (int32 e = 0; e < kEntries; e++) {
		current[e].store(make_id(kFirstIndex + e, 1));
		ASSERT_TRUE(Install(current[e].load()));
	}
	int32 installed = kEntries;
	std::atomic<bool> stop{false};
	std::atomic<int64> used{0};
	std::atomic<int64> wrongRing{0};

	// A short life of a worker thread: messages through the live ports,
	// sometimes with a second reference of another (or the same) port, and
	// now and then more references at once than the thread has slots.
	auto burst = [&](uint32 seed) {
		for (int i = 0; i < 500; i++) {
			seed = seed * 1103515245 + 12345;
			const int32 e = int32(seed >> 16) % kEntries;
			const port_id id = current[e].load(std::memory_order_relaxed);
			port_ref ref = fTable->Acquire(id);
			if (!ref)
				continue;
			used.fetch_add(1, std::memory_order_relaxed);
			if (ref->ID() != id)
				wrongRing.fetch_add(1, std::memory_order_relaxed);
			wait_deadline now;
			now.immediate = true;
			int32 code = 0;
			uint32 word = seed;
			if (seed & 0x100)
				ref->Write(1, &word, sizeof(word), now);
			else
				ref->Read(&code, &word, sizeof(word), now);
			if (seed & 0x200) {
				const int32 other = int32(seed >> 20) % kEntries;
				const port_id otherID = current[other].load();
				port_ref second = fTable->Acquire(otherID);
				if (second && second->ID() != otherID)
					wrongRing.fetch_add(1, std::memory_order_relaxed);
			}
			if ((seed & 0x3c00) == 0) {
				std::vector<port_ref> many;
				for (int k = 0; k < kPortHazardSlots + 2; k++) {
					const port_id manyID = current[k % kEntries].load();
					many.push_back(fTable->Acquire(manyID));
					if (many.back() && many.back()->ID() != manyID)
						wrongRing.fetch_add(1, std::memory_order_relaxed);
				}
			}
		}
	};
	std::vector<std::thread> workers;
	for (int w = 0; w < kWorkers; w++) {
		workers.emplace_back([&, w] {
			for (uint32 life = 0; !stop.load(); life++)
				std::thread(burst, uint32(w) * 7919 + life).join();
		});
	}

	for (int round = 2; round < kRounds + 2; round++) {
		for (int32 e = 0; e < kEntries; e++) {
			const port_id next = make_id(kFirstIndex + e, round);
			ASSERT_TRUE(fTable->Remove(current[e].load(), true));
			// Install waits for the references to the ring before; on a
			// machine loaded enough that one is held past that wait, it is
			// tried again.
			while (!Install(next))
				std::this_thread::yield();
			installed++;
			current[e].store(next);
		}
	}
	stop.store(true);
	for (std::thread& worker : workers)
		worker.join();
	for (int32 e = 0; e < kEntries; e++)
		EXPECT_TRUE(fTable->Remove(current[e].load(), true));

	EXPECT_GT(used.load(), 0);
	EXPECT_EQ(wrongRing.load(), 0);
	EXPECT_EQ(fReleased.twice.load(), 0);
	EXPECT_EQ(Released(), installed);
	for (int32 e = 0; e < kEntries; e++) {
		EXPECT_EQ(fTable->EntryFor(kFirstIndex + e)->phase.load(),
		          port_table_entry::kFree);
	}
	ExpectNoReferences();
}

} // namespace
