// The port ring on its own: a ring whose state a peer scribbled over is read
// without reaching outside its memory, and a ring in shared memory carries
// messages between two processes in order. Runs on the test's main thread
// and in a forked child.

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include "PortRing.h"

namespace {

constexpr int32 kCapacity = 4;

// A ring in memory of its own, exactly as large as it should be, so that
// AddressSanitizer sees any step outside it.
struct private_ring {
	private_ring() : memory(PortRing::BytesFor(kCapacity)) {
		PortRing::Format(memory.data(), kCapacity, 7, "test ring");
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

TEST(PortRing, ARingInSharedMemoryCarriesMessagesBetweenProcessesInOrder) {
	constexpr int32 kMessages = 20000;
	const size_t bytes = PortRing::BytesFor(kCapacity);
	void* memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
	                    MAP_SHARED | MAP_ANONYMOUS, -1, 0);
	ASSERT_NE(memory, MAP_FAILED);
	PortRing::Format(memory, kCapacity, 9, "shared ring");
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

} // namespace
