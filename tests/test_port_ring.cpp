// The port ring on its own: a ring whose state a peer scribbled over is read
// without reaching outside its memory and without a caller waiting past its
// deadline, a ring in shared memory carries messages between two processes
// in order, many writers and readers at once lose, repeat and reorder
// nothing, readers that nap between looks miss nothing and sleep no longer
// than a nap, a nap is judged by the sleep it really had, a watch yields
// only on a port whose waits mostly end within a millisecond, and positions
// past 2^32 carry on. Runs on the test's main
// thread, on threads it starts, and in a forked child.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "wire/KitLocks.h"
#include "wire/PortRing.h"
#include "wire/PortWatch.h"

// Single steps of the readers' watch policy, which Read takes only when a
// message comes at the right moment.
struct port_ring_probe {
	static bool Nap(PortRing& ring, int64 napUntilNs) {
		return ring.Nap(napUntilNs);
	}
	static bool FoundTooFew(PortRing& ring, uint32 found, uint32 lastFound,
	                        int64 sleptNs) {
		return ring.FoundTooFew(found, lastFound, sleptNs);
	}
};

namespace {

constexpr int32 kCapacity = 4;

// A ring in memory of its own, exactly as large as it should be, so that
// AddressSanitizer sees any step outside it.
struct private_ring {
	explicit private_ring(int32 capacity = kCapacity)
	    : memory(PortRing::BytesFor(capacity)) {
		PortRing::Format(memory.data(), capacity, 7, "test ring");
		EXPECT_TRUE(ring.Attach(memory.data(), memory.size(), false));
	}
	port_ring_header& Header() {
		return *reinterpret_cast<port_ring_header*>(memory.data());
	}
	port_ring_slot* Slots() {
		return reinterpret_cast<port_ring_slot*>(
		    memory.data() + PortRing::BytesFor(0));
	}
	std::vector<unsigned char> memory;
	PortRing ring;
};

const wait_deadline kNow = make_deadline(B_RELATIVE_TIMEOUT, 0);

// The bytes of writer `writer`'s message `index`: its length varies, so
// that a size read from the wrong message shows.
size_t message_size(int32 writer, int32 index) {
	return 4 + size_t(writer * 7 + index) % 61;
}

void fill_message(unsigned char* data, int32 writer, int32 index) {
	for (size_t i = 0; i < message_size(writer, index); i++)
		data[i] = static_cast<unsigned char>(writer * 31 + index + i);
}

bool message_is_whole(const unsigned char* data, size_t size, int32 writer,
                      int32 index) {
	if (size != message_size(writer, index))
		return false;
	for (size_t i = 0; i < size; i++) {
		if (data[i] != static_cast<unsigned char>(writer * 31 + index + i))
			return false;
	}
	return true;
}

TEST(PortRing, AReaderOfAScribbledRingStaysInsideItsMemory) {
	struct scribble {
		const char* name;
		std::function<void(private_ring&)> write;
	};
	const scribble cases[] = {
	    {"head far beyond the capacity",
	     [](private_ring& r) { r.Header().head = 0xfffffff0u; }},
	    {"count far beyond the capacity",
	     [](private_ring& r) { r.Header().count = 0x7fffffffu; }},
	    {"a slot claiming more than a message can hold",
	     [](private_ring& r) {
		     r.Header().count = 1;
		     r.Slots()[0].size = 0xffffffffu;
	     }},
	    {"a header claiming more slots than the memory holds",
	     [](private_ring& r) {
		     r.Header().capacity = 1u << 30;
		     r.ring.Attach(r.memory.data(), r.memory.size(), false);
		     r.Header().count = 1u << 30;
		     r.Header().head = (1u << 30) - 1;
	     }},
	};
	for (const scribble& c : cases) {
		SCOPED_TRACE(c.name);
		private_ring r;
		c.write(r);
		alignas(8) unsigned char buffer[B_PORT_MAX_MESSAGE_SIZE];
		int32 code = 0;
		// Whatever the state, reads and writes stay in bounds and end.
		for (int i = 0; i < 2 * kCapacity; i++) {
			ssize_t size = r.ring.Read(&code, buffer, sizeof(buffer), kNow);
			EXPECT_LE(size, ssize_t(B_PORT_MAX_MESSAGE_SIZE));
			r.ring.Write(1, buffer, 8, kNow);
		}
		EXPECT_LE(r.ring.Count(), kCapacity);
	}
}

TEST(PortRing, CallsOnARingWithGarbageSequencesEndByTheirDeadlines) {
	// A peer wrote every slot's sequence word (and the positions): the
	// slots claim messages of other laps, messages of absurd sizes, or
	// states no ring passes through. Every call stays in bounds, returns
	// one of its codes, and ends by its deadline.
	struct scribble {
		const char* name;
		std::function<void(private_ring&, int32 slot)> write;
	};
	const scribble cases[] = {
	    {"every slot holding a message of a lap far ahead",
	     [](private_ring& r, int32 slot) {
		     r.Slots()[slot].sequence = (uint64(1) << 40) + 1;
	     }},
	    {"every slot free for a lap far behind",
	     [](private_ring& r, int32 slot) {
		     r.Header().head = uint64(1) << 40;
		     r.Header().count = uint64(1) << 40;
		     r.Slots()[slot].sequence = uint64(slot) * 2;
	     }},
	    {"every slot holding an oversized message for the reader",
	     [](private_ring& r, int32 slot) {
		     r.Slots()[slot].sequence = uint64(slot) * 2 + 1;
		     r.Slots()[slot].size = 0x80000000u + uint32(slot);
	     }},
	    {"sequences of all ones",
	     [](private_ring& r, int32 slot) {
		     r.Slots()[slot].sequence = ~uint64(0);
	     }},
	    {"sequences pointing at each other's positions",
	     [](private_ring& r, int32 slot) {
		     r.Slots()[slot].sequence = uint64(kCapacity - slot) * 2 + 1;
		     r.Header().head = 0x7fffffffffffffffull;
	     }},
	};
	for (const scribble& c : cases) {
		SCOPED_TRACE(c.name);
		private_ring r;
		for (int32 slot = 0; slot < kCapacity; slot++)
			c.write(r, slot);
		alignas(8) unsigned char buffer[B_PORT_MAX_MESSAGE_SIZE];
		const bigtime_t start = system_time();
		for (int i = 0; i < 2 * kCapacity; i++) {
			const wait_deadline soon =
			    make_deadline(B_RELATIVE_TIMEOUT, 20000);
			int32 code = 0;
			ssize_t size = r.ring.Read(&code, buffer, sizeof(buffer), soon);
			EXPECT_TRUE(size >= 0 || size == B_TIMED_OUT ||
			            size == B_BAD_VALUE || size == B_BAD_PORT_ID)
			    << size;
			EXPECT_LE(size, ssize_t(B_PORT_MAX_MESSAGE_SIZE));
			size = r.ring.Read(&code, buffer, 8, kNow);
			EXPECT_LE(size, 8);
			size = r.ring.NextSize(soon);
			EXPECT_LE(size, ssize_t(B_PORT_MAX_MESSAGE_SIZE));
			// Or the ring was found broken, and every call fails at once.
			status_t status = r.ring.Write(1, buffer, 8, soon);
			EXPECT_TRUE(status == B_OK || status == B_TIMED_OUT ||
			            (r.ring.IsBroken() && status == B_BAD_PORT_ID))
			    << status;
			status = r.ring.Write(1, buffer, 8, kNow);
			EXPECT_TRUE(status == B_OK || status == B_WOULD_BLOCK ||
			            (r.ring.IsBroken() && status == B_BAD_PORT_ID))
			    << status;
			EXPECT_LE(r.ring.Count(), kCapacity);
			EXPECT_TRUE(r.ring.Count() >= 0 ||
			            (r.ring.IsBroken() && r.ring.Count() == B_BAD_PORT_ID));
		}
		// 6 calls with a 20 ms deadline in each of 8 rounds: about 1 s if
		// every one waits it out, far less than a hang.
		EXPECT_LT(system_time() - start, 30000000);
		// A close still reaches every caller.
		r.ring.Close();
		const wait_deadline forever = make_deadline(0, 0);
		EXPECT_EQ(r.ring.Write(1, buffer, 8, forever), B_BAD_PORT_ID);
		r.ring.MarkDeleted();
		EXPECT_EQ(r.ring.Read(nullptr, buffer, sizeof(buffer), forever),
		          B_BAD_PORT_ID);
	}
}

TEST(PortRing, ARingWhoseHeaderMakesNoSenseIsGoneAtOnceForEveryCaller) {
	// A peer wrote the header into a state no sound ring is in. The first
	// caller, reader or writer, finds it out instead of waiting, and from
	// then on every call fails as on a deleted port, without waiting either.
	struct damage {
		const char* name;
		std::function<void(private_ring&)> write;
		// Whether a writer meets the damage: a writer's own path looks at
		// the read position only once the ring seems full.
		bool writerMeetsIt = true;
	};
	const damage cases[] = {
	    {"more messages queued than the ring has slots",
	     [](private_ring& r) { r.Header().count = 1 + kCapacity + 1; }},
	    {"the read position past the write position",
	     [](private_ring& r) {
		     r.Header().head = 2;
		     r.Header().count = 1;
	     },
	     false},
	    {"another capacity than the port was made with",
	     [](private_ring& r) { r.Header().capacity = 2 * kCapacity; }},
	    {"a capacity of zero",
	     [](private_ring& r) { r.Header().capacity = 0; }},
	    {"the next slot published for a position not yet written",
	     [](private_ring& r) { r.Slots()[1].sequence = 2 * 1 + 7; }},
	    {"the next slot two laps behind its position",
	     [](private_ring& r) {
		     r.Header().head = 2 * kCapacity + 1;
		     r.Header().count = 2 * kCapacity + 1;
		     r.Slots()[1].sequence = 2 * 1;
	     }},
	    {"garbage over the whole header",
	     [](private_ring& r) {
		     unsigned char* header = r.memory.data();
		     uint32 state = 0x9e3779b9u;
		     for (size_t i = 0; i < sizeof(port_ring_header); i++) {
			     state = state * 1664525u + 1013904223u;
			     header[i] = static_cast<unsigned char>(state >> 24);
		     }
	     }},
	};
	alignas(8) unsigned char buffer[B_PORT_MAX_MESSAGE_SIZE] = {};
	for (const damage& c : cases) {
		for (const bool readerFirst : {true, false}) {
			if (!readerFirst && !c.writerMeetsIt)
				continue;
			SCOPED_TRACE(std::string(c.name) +
			             (readerFirst ? ", reader first" : ", writer first"));
			private_ring r;
			// One message read, so that the positions are not all zero.
			ASSERT_EQ(r.ring.Write(1, buffer, 8, kNow), B_OK);
			ASSERT_EQ(r.ring.Read(nullptr, buffer, sizeof(buffer), kNow), 8);
			c.write(r);
			testing::internal::CaptureStderr();
			// Far longer than the case may take: a caller that waited
			// would show.
			const bigtime_t start = system_time();
			const wait_deadline patient =
			    make_deadline(B_RELATIVE_TIMEOUT, 10000000);
			for (int call = 0; call < 2; call++) {
				if (readerFirst || call == 1) {
					EXPECT_EQ(r.ring.Read(nullptr, buffer, sizeof(buffer),
					                      patient),
					          B_BAD_PORT_ID);
				}
				// A writer finds the ring full or not; either way it must
				// not wait on it, and gets the same answer.
				for (int i = 0; i <= kCapacity; i++)
					EXPECT_EQ(r.ring.Write(1, buffer, 8, patient),
					          B_BAD_PORT_ID);
				EXPECT_EQ(r.ring.NextSize(patient), B_BAD_PORT_ID);
				EXPECT_EQ(r.ring.Read(nullptr, buffer, sizeof(buffer), kNow),
				          B_BAD_PORT_ID);
			}
			EXPECT_TRUE(r.ring.IsBroken());
			EXPECT_EQ(r.ring.Count(), B_BAD_PORT_ID);
			EXPECT_LT(system_time() - start, 5000000);
			const std::string lines = testing::internal::GetCapturedStderr();
			EXPECT_NE(lines.find("its ring makes no sense"), std::string::npos)
			    << lines;
		}
	}
}

TEST(PortRing, ABrokenRingWakesItsSleepingReader) {
	// The reader sleeps on an empty ring with no deadline; the header is
	// then scribbled over and a writer finds it broken: the reader is
	// woken and gets the gone-port error.
	private_ring r;
	std::atomic<ssize_t> got{1};
	std::thread reader([&] {
		alignas(8) unsigned char buffer[64];
		got = r.ring.Read(nullptr, buffer, sizeof(buffer), make_deadline(0, 0));
	});
	snooze(50000);
	testing::internal::CaptureStderr();
	std::atomic_ref<uint32>(r.Header().capacity)
	    .store(kCapacity + 3, std::memory_order_relaxed);
	unsigned char message[8] = {};
	EXPECT_EQ(r.ring.Write(1, message, sizeof(message), kNow), B_BAD_PORT_ID);
	reader.join();
	testing::internal::GetCapturedStderr();
	EXPECT_EQ(got.load(), B_BAD_PORT_ID);
}

TEST(PortRing, AReaderThatNapsTakesEveryMessageInOrderThenSeesTheClose) {
	// The ring's readers nap between looks, as they do on a busy stream: a
	// writer that fills the ring while they sleep waits for room, and a
	// close that comes during a nap still lets them drain every message.
	private_ring r(16);
	r.Header().nap_ns = 50000;
	constexpr int32 kMessages = 5000;
	const wait_deadline forever = make_deadline(0, 0);
	std::thread writer([&] {
		for (int32 i = 0; i < kMessages; i++) {
			if (r.ring.Write(i, &i, sizeof(i), forever) != B_OK)
				break; // the reader gave up
			if (i % 64 == 0)
				snooze(200);
		}
		r.ring.Close();
	});
	int32 read = 0;
	for (;;) {
		int32 code = -1;
		int32 value = -1;
		const ssize_t size = r.ring.Read(&code, &value, sizeof(value), forever);
		if (size == B_BAD_PORT_ID)
			break;
		if (size != ssize_t(sizeof(value)) || code != read || value != read) {
			ADD_FAILURE() << "message " << read << ": size " << size
			              << ", code " << code << ", value " << value;
			r.ring.MarkDeleted();
			break;
		}
		read++;
	}
	writer.join();
	EXPECT_EQ(read, kMessages);
}

TEST(PortRing, AScribbledNapRecordKeepsAReaderFromItsMessageOnlyBriefly) {
	// A peer wrote the readers' nap record: a nap of 4 s, and counts that
	// fit no nap. The reader sleeps at most the longest nap a ring asks
	// for, and takes a message written meanwhile well before its deadline.
	private_ring r;
	r.Header().nap_ns = ~uint32(0);
	r.Header().nap_found = ~uint32(0);
	r.Header().nap_strikes = ~uint32(0);
	std::thread writer([&] {
		snooze(20000);
		int32 value = 5;
		EXPECT_EQ(r.ring.Write(1, &value, sizeof(value), kNow), B_OK);
	});
	const bigtime_t start = system_time();
	int32 code = 0;
	int32 value = 0;
	EXPECT_EQ(r.ring.Read(&code, &value, sizeof(value),
	                      make_deadline(B_RELATIVE_TIMEOUT, 10000000)),
	          ssize_t(sizeof(value)));
	const bigtime_t took = system_time() - start;
	writer.join();
	EXPECT_EQ(value, 5);
	EXPECT_LT(took, 2000000) << took << " us";
}

TEST(PortRing, ANapThatFindsAMessageBeforeItSleepsLeavesTheNapsAsTheyWere) {
	// The readers nap 64 µs at a time, long enough that a nap that finds at
	// most one message would make them stop napping. A message that came
	// just before the nap means the nap does not sleep: it is taken, and the
	// naps go on as they were.
	private_ring r;
	port_ring_header& header = r.Header();
	header.nap_ns = 64000;
	int32 value = 3;
	ASSERT_EQ(r.ring.Write(1, &value, sizeof(value), kNow), B_OK);
	EXPECT_TRUE(port_ring_probe::Nap(r.ring, kit_now_ns() + 64000000));
	EXPECT_EQ(header.nap_ns.load(), 64000u);
	EXPECT_EQ(header.nap_strikes.load(), 0u);
	EXPECT_EQ(header.nap_holdoff.load(), 0u);
	EXPECT_EQ(r.ring.Read(nullptr, &value, sizeof(value), kNow),
	          ssize_t(sizeof(value)));
}

TEST(PortRing, ANapIsWeighedByHowLongItReallySlept) {
	// After a nap that found 3 messages, the next, asked for twice as long,
	// finds too few when it brings fewer than three quarters of the last
	// nap's messages per time really slept (one and a half times as many
	// for twice the sleep). On a virtual machine a nap of 4 µs can sleep 13
	// and one of 8 µs 16: 3 messages again is then no sign that the writer
	// stopped. Without a measured sleep of the last nap, twice the time is
	// taken.
	struct nap_case {
		uint32 lastSleptNs;
		int64 sleptNs;
		uint32 found;
		bool tooFew;
	};
	const nap_case cases[] = {
	    {13000, 16000, 3, false}, {13000, 16000, 2, true},
	    {8000, 16000, 4, true},   {8000, 16000, 5, false},
	    {0, 16000, 4, true},      {0, 16000, 5, false},
	};
	for (const nap_case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.lastSleptNs << " ns, then "
		                                << c.sleptNs << " ns: " << c.found);
		private_ring r;
		r.Header().nap_slept_ns = c.lastSleptNs;
		EXPECT_EQ(port_ring_probe::FoundTooFew(r.ring, c.found, 3, c.sleptNs),
		          c.tooFew);
	}
}

TEST(PortRing, AWatchYieldsOnlyOnAPortWhoseWaitsMostlyEndWithinAMillisecond) {
	// A port whose messages come in bursts far apart (most waits end long
	// after a watch would) is watched by spinning alone; waits that end
	// within a millisecond bring the yielding back, and waits that a spin
	// covers change nothing, so a busy stream's readers leave the record
	// alone. Whether yielding is planned shows in the plan's yielding end.
	private_ring r;
	PortWatch watch(r.Header());
	const wait_deadline forever = make_deadline(0, 0);
	auto yields = [&] {
		port_watch_plan plan;
		EXPECT_TRUE(watch.Plan(forever, &plan));
		return plan.yieldUntilNs > plan.untilNs;
	};
	EXPECT_TRUE(yields());
	watch.Waited(2700000);
	EXPECT_FALSE(yields());
	for (int32 i = 0; i < 1000; i++)
		watch.Waited(5000);
	EXPECT_FALSE(yields()) << "waits within a spin are not counted";
	watch.Waited(300000);
	EXPECT_TRUE(yields()) << "as many near as far";
	for (int32 i = 0; i < 200; i++)
		watch.Waited(i % 4 == 0 ? 80000 : 2700000);
	EXPECT_FALSE(yields());
	EXPECT_LT(r.Header().gaps_near.load() + r.Header().gaps_far.load(), 64u)
	    << "the counts are halved as they go";
	for (int32 i = 0; i < 200; i++)
		watch.Waited(i % 4 == 0 ? 2700000 : 400000);
	EXPECT_TRUE(yields()) << "the choice follows the stream";
}

TEST(PortRing, PositionsPastTwoToTheThirtyTwoCarryMessagesInOrder) {
	// Capacities that divide 2^32 and ones that do not: a position kept in
	// 32 bits would jump to another slot at the wrap of the latter.
	for (int32 capacity : {1, 3, 4, 7}) {
		SCOPED_TRACE(capacity);
		private_ring r(capacity);
		// The ring as it is after 2^32 - 2 messages went through: every
		// slot free for the position it holds next.
		const uint64 start = (uint64(1) << 32) - 2;
		r.Header().head = start;
		r.Header().count = start;
		for (uint64 position = start; position < start + uint64(capacity);
		     position++)
			r.Slots()[position % uint64(capacity)].sequence = 2 * position;
		int32 written = 0;
		int32 read = 0;
		while (read < 4 * capacity + 4) {
			while (r.ring.Write(written, &written, sizeof(written), kNow) ==
			       B_OK)
				written++;
			EXPECT_EQ(r.ring.Count(), written - read);
			int32 code = -1;
			int32 value = -1;
			ASSERT_EQ(r.ring.NextSize(kNow), ssize_t(sizeof(value)));
			ASSERT_EQ(r.ring.Read(&code, &value, sizeof(value), kNow),
			          ssize_t(sizeof(value)));
			ASSERT_EQ(code, read);
			ASSERT_EQ(value, read);
			read++;
		}
		EXPECT_EQ(written - read, capacity - 1);
	}
}

TEST(PortRing, AMessageStillBeingCopiedInIsReadByReadersThatWouldNotWait) {
	// A writer claimed position 0 and is still copying its message in when
	// the port is closed, or when a reader polls it: both readers get the
	// message once it lands, then a closed port says so. Such a reader
	// waits only a moment for the copy, so a writer thread that a loaded
	// machine keeps from running for longer gets a few more chances.
	for (bool close : {false, true}) {
		SCOPED_TRACE(close ? "closed port" : "poll");
		bool delivered = false;
		for (int attempt = 0; attempt < 5 && !delivered; attempt++) {
			private_ring r;
			r.Header().count = 1;
			if (close)
				r.ring.Close();
			std::thread writer([&] {
				snooze(1000);
				port_ring_slot& slot = r.Slots()[0];
				slot.code = 42;
				slot.size = 0;
				slot.sequence.store(1, std::memory_order_seq_cst);
			});
			int32 code = 0;
			const wait_deadline deadline =
			    close ? make_deadline(0, 0) : kNow;
			delivered = r.ring.Read(&code, nullptr, 0, deadline) == 0;
			writer.join();
			if (!delivered)
				continue;
			EXPECT_EQ(code, 42);
			EXPECT_EQ(r.ring.Read(&code, nullptr, 0, deadline),
			          close ? B_BAD_PORT_ID : B_WOULD_BLOCK);
		}
		EXPECT_TRUE(delivered);
	}
}

// A writer that died between its claim and its publish: the position
// stays claimed and unpublished. Readers, whether they wait with a deadline
// or without one, skip it after half a second once later messages come,
// and get those in order.
TEST(PortRing, APositionClaimedAndNeverWrittenIsSkippedAndWhatFollowsArrives) {
	const struct {
		const char* name;
		wait_deadline deadline;
	} cases[] = {
	    {"a reader with a deadline", make_deadline(B_RELATIVE_TIMEOUT, 5000000)},
	    {"a reader without one", make_deadline(0, B_INFINITE_TIMEOUT)},
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		private_ring r;
		r.Header().count = 1;
		const int32 payload = 1234;
		ASSERT_EQ(r.ring.Write(5, &payload, sizeof(payload), kNow), B_OK);
		testing::internal::CaptureStderr();
		const bigtime_t began = system_time();
		// A writer that goes on: its messages wake the reader, which then
		// finds the position still unpublished. (Its writes may fail once
		// the ring is full, which changes nothing here.)
		std::atomic<bool> done{false};
		std::thread writer([&] {
			while (!done.load()) {
				snooze(50000);
				r.ring.Write(6, nullptr, 0, kNow);
			}
		});
		int32 code = 0;
		int32 got = 0;
		EXPECT_EQ(r.ring.Read(&code, &got, sizeof(got), c.deadline),
		          ssize_t(sizeof(got)));
		const bigtime_t took = system_time() - began;
		done.store(true);
		writer.join();
		const std::string lines = testing::internal::GetCapturedStderr();
		EXPECT_EQ(code, 5);
		EXPECT_EQ(got, payload);
		EXPECT_GE(took, 400000);
		EXPECT_LT(took, 3000000);
		EXPECT_NE(lines.find("skipped a message that was claimed"),
		          std::string::npos)
		    << lines;
		// The ring goes on: a full lap of messages, in order.
		while (r.ring.Read(&code, nullptr, 0, kNow) >= 0)
			EXPECT_EQ(code, 6);
		for (int32 i = 0; i < kCapacity; i++)
			ASSERT_EQ(r.ring.Write(10 + i, nullptr, 0, kNow), B_OK);
		for (int32 i = 0; i < kCapacity; i++) {
			ASSERT_EQ(r.ring.Read(&code, nullptr, 0, kNow), 0);
			EXPECT_EQ(code, 10 + i);
		}
		EXPECT_EQ(r.ring.Read(&code, nullptr, 0, kNow), B_WOULD_BLOCK);
	}
}

// A write that looked at the flags before a close may publish its message
// after the port's owner drained it. Such a writer takes the message back
// (and its write fails) unless a reader claimed it first; messages queued
// before it stay for the port's readers.
TEST(PortRing, AMessageThatLandsAfterTheCloseIsTakenBackUnlessAReaderHasIt) {
	struct take_back_case {
		const char* name;
		int32 queued;    // messages written before the close
		int32 read;      // of them, taken by a reader before the close
		bool deleted;    // deleted rather than only closed
		bool takenBack;  // what the writer of the last one gets
		ssize_t left;    // messages a reader still finds afterwards
	};
	const take_back_case cases[] = {
	    {"closed, nobody read it", 1, 0, false, true, 0},
	    {"deleted, nobody read it", 1, 0, true, true, 0},
	    {"a reader took it", 1, 1, false, false, 0},
	    {"an older message still queued", 2, 0, false, false, 2},
	    {"the older message read", 2, 1, false, true, 0},
	};
	for (const take_back_case& c : cases) {
		SCOPED_TRACE(c.name);
		private_ring r;
		const int32 payload = 7;
		for (int32 i = 0; i < c.queued; i++)
			ASSERT_EQ(r.ring.Write(i, &payload, sizeof(payload), kNow), B_OK);
		int32 code = -1;
		int32 data = 0;
		for (int32 i = 0; i < c.read; i++)
			ASSERT_EQ(r.ring.Read(&code, &data, sizeof(data), kNow),
			          ssize_t(sizeof(data)));
		if (c.deleted)
			r.ring.MarkDeleted();
		else
			r.ring.Close();
		EXPECT_EQ(r.ring.TakeBack(uint64(c.queued - 1)), c.takenBack);
		if (c.deleted)
			continue;
		ssize_t left = 0;
		while (r.ring.Read(&code, &data, sizeof(data), make_deadline(0, 0)) >=
		       0)
			left++;
		EXPECT_EQ(left, c.left);
	}
}

TEST(PortRing, ManyWritersAndReadersAtOnceLoseRepeatAndReorderNothing) {
	// Each writer's messages are numbered; every reader must see each
	// writer's numbers rising, every message whole, and all readers
	// together every message once. Some readers first offer a buffer too
	// small for most messages, which must leave them queued.
	constexpr int32 kWriters = 4;
	constexpr int32 kReaders = 3;
	constexpr int32 kMessages = 20000;
	for (int32 capacity : {1, 3, 64}) {
		SCOPED_TRACE(capacity);
		private_ring r(capacity);
		const wait_deadline patient =
		    make_deadline(B_RELATIVE_TIMEOUT, 60000000);
		std::vector<std::atomic<int32>> seen(size_t(kWriters) * kMessages);
		std::atomic<int32> faults{0};
		std::vector<std::thread> threads;
		for (int32 reader = 0; reader < kReaders; reader++) {
			threads.emplace_back([&, reader] {
				int32 last[kWriters];
				std::fill(std::begin(last), std::end(last), -1);
				alignas(8) unsigned char data[B_PORT_MAX_MESSAGE_SIZE];
				for (int32 turn = 0;; turn++) {
					int32 code = -1;
					ssize_t size = B_BAD_VALUE;
					if (reader == 0 && turn % 2 == 0) {
						size = r.ring.Read(&code, data, 8, patient);
						if (size == B_BAD_VALUE)
							continue;
					} else {
						size = r.ring.Read(&code, data, sizeof(data), patient);
					}
					if (size == B_BAD_PORT_ID)
						return;
					const int32 writer = code / kMessages;
					const int32 index = code % kMessages;
					if (size < 0 || code < 0 || writer >= kWriters ||
					    index <= last[writer] ||
					    !message_is_whole(data, size_t(size), writer, index)) {
						faults++;
						return;
					}
					last[writer] = index;
					seen[size_t(code)]++;
				}
			});
		}
		for (int32 writer = 0; writer < kWriters; writer++) {
			threads.emplace_back([&, writer] {
				alignas(8) unsigned char data[B_PORT_MAX_MESSAGE_SIZE];
				for (int32 index = 0; index < kMessages; index++) {
					fill_message(data, writer, index);
					if (r.ring.Write(writer * kMessages + index, data,
					                 message_size(writer, index),
					                 patient) != B_OK) {
						faults++;
						return;
					}
				}
			});
		}
		for (int32 writer = 0; writer < kWriters; writer++)
			threads[size_t(kReaders + writer)].join();
		r.ring.Close();
		for (int32 reader = 0; reader < kReaders; reader++)
			threads[size_t(reader)].join();
		EXPECT_EQ(faults.load(), 0);
		int32 wrong = 0;
		for (const std::atomic<int32>& count : seen)
			wrong += count.load() != 1;
		EXPECT_EQ(wrong, 0) << "messages not read exactly once";
		EXPECT_EQ(r.ring.Count(), 0);
	}
}

TEST(PortRing, ARingInSharedMemoryCarriesMessagesBetweenProcessesInOrder) {
	constexpr int32 kMessages = 20000;
	const size_t bytes = PortRing::BytesFor(kCapacity);
	void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
	                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(memory, MAP_FAILED);
	// Laid out as the media server lays out a fresh memfd: slots untouched.
	PortRing::Format(memory, kCapacity, 9, "shared ring", true);
	PortRing ring;
	ASSERT_TRUE(ring.Attach(memory, bytes, true));

	pid_t child = fork();
	ASSERT_GE(child, 0);
	if (child == 0) {
		// The writer: a small ring, so that it waits for the reader often.
		const wait_deadline forever = make_deadline(0, 0);
		for (int32 i = 0; i < kMessages; i++) {
			if (ring.Write(i, &i, sizeof(i), forever) != B_OK)
				_exit(2);
		}
		ring.Close();
		_exit(0);
	}

	const wait_deadline patient = make_deadline(B_RELATIVE_TIMEOUT, 30000000);
	int32 expected = 0;
	for (;;) {
		int32 code = -1;
		int32 value = -1;
		ssize_t size = ring.Read(&code, &value, sizeof(value), patient);
		if (size < 0) {
			EXPECT_EQ(size, B_BAD_PORT_ID) << "the writer closed the ring";
			break;
		}
		ASSERT_EQ(code, expected);
		ASSERT_EQ(value, expected);
		expected++;
	}
	EXPECT_EQ(expected, kMessages);
	int status = 0;
	ASSERT_EQ(waitpid(child, &status, 0), child);
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
	munmap(memory, bytes);
}

// A caller asleep on a shared ring is woken by the other side in another
// process at once, not when its deadline passes: for a reader of an empty
// ring and a writer of a full one.
TEST(PortRing, ACallerAsleepInAnotherProcessIsWokenAtOnce) {
	constexpr bigtime_t kPatience = 5000000;
	for (const bool reader : {true, false}) {
		SCOPED_TRACE(reader ? "a reader" : "a writer");
		const size_t bytes = PortRing::BytesFor(1);
		void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
		                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
		ASSERT_NE(memory, MAP_FAILED);
		PortRing::Format(memory, 1, 9, "shared ring", true);
		PortRing ring;
		ASSERT_TRUE(ring.Attach(memory, bytes, true));
		const int32 value = 7;
		if (!reader) {
			ASSERT_EQ(ring.Write(1, &value, sizeof(value),
			                     make_deadline(B_RELATIVE_TIMEOUT, 0)),
			          B_OK);
		}
		int ends[2];
		ASSERT_EQ(pipe(ends), 0);
		pid_t child = fork();
		ASSERT_GE(child, 0);
		if (child == 0) {
			const wait_deadline patient =
			    make_deadline(B_RELATIVE_TIMEOUT, kPatience);
			int32 got = 0;
			int32 code = 0;
			const bool done =
			    reader ? ring.Read(&code, &got, sizeof(got), patient) ==
			                 ssize_t(sizeof(got))
			           : ring.Write(2, &value, sizeof(value), patient) == B_OK;
			const bigtime_t woken = done ? system_time() : -1;
			(void)!write(ends[1], &woken, sizeof(woken));
			_exit(0);
		}
		// Long enough for the child to be asleep, past any watching.
		snooze(300000);
		const bigtime_t other = system_time();
		if (reader) {
			ASSERT_EQ(ring.Write(1, &value, sizeof(value),
			                     make_deadline(B_RELATIVE_TIMEOUT, 0)),
			          B_OK);
		} else {
			int32 got = 0;
			int32 code = 0;
			ASSERT_EQ(ring.Read(&code, &got, sizeof(got),
			                    make_deadline(B_RELATIVE_TIMEOUT, 0)),
			          ssize_t(sizeof(got)));
		}
		bigtime_t woken = -1;
		ASSERT_EQ(read(ends[0], &woken, sizeof(woken)), ssize_t(sizeof(woken)));
		ASSERT_GE(woken, 0) << "the child's call failed";
		EXPECT_LT(woken - other, 1000000)
		    << "woken " << woken - other << " µs after the other side";
		int status = 0;
		ASSERT_EQ(waitpid(child, &status, 0), child);
		close(ends[0]);
		close(ends[1]);
		munmap(memory, bytes);
	}
}

} // namespace
