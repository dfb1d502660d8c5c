// Ports and time: error codes, timeouts, a full port holding its writer back,
// deletion waking every waiter, stale ids, and message order and loss across
// threads. Runs on the test's main thread and the threads it starts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "KitStats.h"
#include "OS.h"

namespace {

// Long enough that a thread that is about to block has blocked.
constexpr bigtime_t kSettle = 20000;

// A port that goes with the test.
struct test_port {
	// A failed create leaves an error code in id, so tests that need the port assert that id is
	// above 0 first.
	explicit test_port(int32 capacity = 8)
	    : id(create_port(capacity, "test")) {}
	// Runs on early returns from a failed ASSERT too, and also deletes a port that the test has
	// closed: closing refuses writers but leaves the id to be deleted.
	~test_port() {
		if (id > 0)
			delete_port(id);
	}
	port_id id;
};

// All cases share one open, empty port and one id that was valid until it was deleted. No case may
// leave a message behind, since the later ones count on the port being empty.
TEST(Ports, CallsWithBadArgumentsReturnTheDocumentedError) {
	test_port port(1);
	ASSERT_GT(port.id, 0);
	port_id deleted = create_port(1, "deleted");
	ASSERT_GT(deleted, 0);
	ASSERT_EQ(delete_port(deleted), B_OK);

	// One byte over the limit, so the case tests the boundary itself.
	char big[B_PORT_MAX_MESSAGE_SIZE + 1] = {};
	char small[4] = {};
	int32 code = 0;
	const port_id id = port.id;

	struct error_case {
		const char* name;
		// The calls return ids, statuses and sizes; ssize_t holds all three, so one table can
		// compare them.
		std::function<ssize_t()> call;
		ssize_t expected;
	};
	const error_case cases[] = {
	    {"capacity 0", [] { return create_port(0, "x"); }, B_BAD_VALUE},
	    {"negative capacity", [] { return create_port(-1, "x"); }, B_BAD_VALUE},
	    {"capacity above the maximum",
	     [] { return create_port(B_MAX_PORT_CAPACITY + 1, "x"); }, B_BAD_VALUE},
	    {"write to id 0", [&] { return write_port(0, 1, small, 1); },
	     B_BAD_PORT_ID},
	    {"write to a negative id", [&] { return write_port(-5, 1, small, 1); },
	     B_BAD_PORT_ID},
	    {"write to a deleted port",
	     [&] { return write_port(deleted, 1, small, 1); }, B_BAD_PORT_ID},
	    {"read from a deleted port",
	     [&] { return read_port(deleted, &code, small, sizeof(small)); },
	     B_BAD_PORT_ID},
	    {"size of a deleted port's message",
	     [&] { return port_buffer_size_etc(deleted, B_RELATIVE_TIMEOUT, 0); },
	     B_BAD_PORT_ID},
	    {"count of a deleted port", [&] { return port_count(deleted); },
	     B_BAD_PORT_ID},
	    {"delete a deleted port", [&] { return delete_port(deleted); },
	     B_BAD_PORT_ID},
	    {"delete id 0", [] { return delete_port(0); }, B_BAD_PORT_ID},
	    {"close a deleted port", [&] { return close_port(deleted); },
	     B_BAD_PORT_ID},
	    {"message larger than the maximum",
	     [&] { return write_port(id, 1, big, sizeof(big)); }, B_BAD_VALUE},
	    {"NULL message with a size",
	     [&] { return write_port(id, 1, nullptr, 4); }, B_BAD_VALUE},
	    {"read into NULL with a size",
	     [&] { return read_port(id, &code, nullptr, 4); }, B_BAD_VALUE},
	    {"read from an empty port, zero timeout",
	     [&] {
		     // With no message and no time to wait this is a poll, and it answers B_WOULD_BLOCK.
		     // The absolute deadline in the past, below, answers B_TIMED_OUT instead.
		     return read_port_etc(id, &code, small, sizeof(small),
		                          B_RELATIVE_TIMEOUT, 0);
	     },
	     B_WOULD_BLOCK},
	    {"size from an empty port, zero timeout",
	     [&] { return port_buffer_size_etc(id, B_RELATIVE_TIMEOUT, 0); },
	     B_WOULD_BLOCK},
	    {"read from an empty port, absolute timeout in the past",
	     [&] {
		     // The clock is read when the case runs, not when the table is built, so the deadline
		     // is 1000 us before the call itself.
		     return read_port_etc(id, &code, small, sizeof(small),
		                          B_ABSOLUTE_TIMEOUT, system_time() - 1000);
	     },
	     B_TIMED_OUT},
	};
	for (const error_case& c : cases) {
		SCOPED_TRACE(c.name);
		EXPECT_EQ(c.call(), c.expected);
	}
	// The refused writes to this port queued nothing.
	EXPECT_EQ(port_count(id), 0);
}

// One message fills the port of capacity 1 and nobody reads it, so each write below can only end
// by its timeout.
TEST(Ports, AFullPortTimesOutItsWriterAsTheFlagsSay) {
	test_port port(1);
	ASSERT_EQ(write_port(port.id, 1, "a", 1), B_OK);

	struct timeout_case {
		const char* name;
		uint32 flags;
		bigtime_t timeout; // relative; made absolute for B_ABSOLUTE_TIMEOUT
		status_t expected;
	};
	const timeout_case cases[] = {
	    {"zero relative timeout", B_RELATIVE_TIMEOUT, 0, B_WOULD_BLOCK},
	    {"negative relative timeout", B_RELATIVE_TIMEOUT, -10, B_WOULD_BLOCK},
	    {"relative timeout", B_RELATIVE_TIMEOUT, 10000, B_TIMED_OUT},
	    {"absolute timeout", B_ABSOLUTE_TIMEOUT, 10000, B_TIMED_OUT},
	    {"absolute timeout in the past", B_ABSOLUTE_TIMEOUT, -10000,
	     B_TIMED_OUT},
	};
	for (const timeout_case& c : cases) {
		SCOPED_TRACE(c.name);
		bigtime_t start = system_time();
		// Only the absolute cases are shifted by the clock: with start at 500000, a timeout of
		// -10000 becomes 490000, which has passed already, while a relative -10 is handed over as
		// it is.
		bigtime_t timeout =
		    (c.flags & B_ABSOLUTE_TIMEOUT) != 0 ? start + c.timeout : c.timeout;
		EXPECT_EQ(write_port_etc(port.id, 2, "b", 1, c.flags, timeout),
		          c.expected);
		// It never gives up before its time.
		if (c.timeout > 0) {
			// start was read before the call, so the time measured covers at least the whole wait,
			// for relative and absolute timeouts alike.
			EXPECT_GE(system_time() - start, c.timeout);
		}
	}
	// Still only the first message: a write that timed out must not be queued late.
	EXPECT_EQ(port_count(port.id), 1);
}

TEST(Ports, AnEmptyPortTimesOutItsReaderAfterTheRelativeOrAbsoluteTimeout) {
	test_port port;
	char buffer[8];
	int32 code;

	bigtime_t start = system_time();
	EXPECT_EQ(read_port_etc(port.id, &code, buffer, sizeof(buffer),
	                        B_RELATIVE_TIMEOUT, 10000),
	          B_TIMED_OUT);
	EXPECT_GE(system_time() - start, 10000);

	bigtime_t deadline = system_time() + 10000;
	EXPECT_EQ(read_port_etc(port.id, &code, buffer, sizeof(buffer),
	                        B_ABSOLUTE_TIMEOUT, deadline),
	          B_TIMED_OUT);
	EXPECT_GE(system_time(), deadline);

	// The deadline before has passed by now; a new one makes the size call really wait.
	deadline = system_time() + 10000;
	EXPECT_EQ(port_buffer_size_etc(port.id, B_ABSOLUTE_TIMEOUT, deadline),
	          B_TIMED_OUT);
	EXPECT_GE(system_time(), deadline);
}

TEST(Ports, AWriterWaitsOnAFullPortUntilAReaderTakesAMessage) {
	test_port port(1);
	int32 first = 1;
	int32 second = 2;
	ASSERT_EQ(write_port(port.id, 10, &first, sizeof(first)), B_OK);

	std::atomic<bool> written{false};
	std::atomic<status_t> status{B_ERROR};
	std::thread writer([&] {
		// The status is stored before the flag, and the test reads it only after the join.
		status = write_port(port.id, 20, &second, sizeof(second));
		written = true;
	});
	// A writer slow to start has not set the flag either, so a loaded machine cannot make the next
	// check fail.
	snooze(kSettle);
	EXPECT_FALSE(written);
	// The message of the waiting writer is not counted until it has a slot.
	EXPECT_EQ(port_count(port.id), 1);

	int32 code = 0;
	int32 value = 0;
	// Taking the first message frees the only slot. This must come before the join, or the writer
	// would never end.
	EXPECT_EQ(read_port(port.id, &code, &value, sizeof(value)),
	          static_cast<ssize_t>(sizeof(value)));
	EXPECT_EQ(code, 10);
	EXPECT_EQ(value, 1);
	writer.join();
	EXPECT_EQ(status, B_OK);

	EXPECT_EQ(read_port(port.id, &code, &value, sizeof(value)),
	          static_cast<ssize_t>(sizeof(value)));
	EXPECT_EQ(code, 20);
	EXPECT_EQ(value, 2);
}

TEST(Ports, AMessageTooLargeForTheReadersBufferStaysQueued) {
	test_port port;
	char message[B_PORT_MAX_MESSAGE_SIZE];
	// The bytes step by 7 modulo 256 (i = 37 gives 259, stored as 3), so the pattern repeats only
	// after 256 bytes and a shifted or cut copy shows up in the comparison.
	for (size_t i = 0; i < sizeof(message); i++)
		message[i] = static_cast<char>(i * 7);
	ASSERT_EQ(write_port(port.id, 5, message, sizeof(message)), B_OK);

	char small[16];
	int32 code = 0;
	// The read fails as a whole: it neither cuts the message to 16 bytes nor takes it off the
	// queue.
	EXPECT_EQ(read_port(port.id, &code, small, sizeof(small)), B_BAD_VALUE);
	EXPECT_EQ(port_count(port.id), 1);
	// A zero timeout is enough because the message is still there. The answer is its full size,
	// which a reader can use to choose a buffer.
	EXPECT_EQ(port_buffer_size_etc(port.id, B_RELATIVE_TIMEOUT, 0),
	          static_cast<ssize_t>(sizeof(message)));

	char received[B_PORT_MAX_MESSAGE_SIZE];
	EXPECT_EQ(read_port(port.id, &code, received, sizeof(received)),
	          static_cast<ssize_t>(sizeof(message)));
	EXPECT_EQ(code, 5);
	EXPECT_EQ(memcmp(message, received, sizeof(message)), 0);
	EXPECT_EQ(port_count(port.id), 0);
}

TEST(Ports, AnEmptyMessageCarriesItsCode) {
	test_port port;
	// NULL is accepted here because the size is 0; with a size of 4 it is B_BAD_VALUE.
	ASSERT_EQ(write_port(port.id, 77, nullptr, 0), B_OK);
	int32 code = 0;
	EXPECT_EQ(read_port(port.id, &code, nullptr, 0), 0);
	EXPECT_EQ(code, 77);
}

// Each case blocks several threads in the same call on a fresh port, then deletes the port under
// them.
TEST(Ports, DeletingAPortWakesEveryWaiterWithBadPortID) {
	struct waiter_case {
		const char* name;
		bool fill; // the waiter is a writer on a full port
		std::function<ssize_t(port_id)> wait;
	};
	const waiter_case cases[] = {
	    {"reader", false,
	     [](port_id id) {
		     char buffer[8];
		     int32 code;
		     return read_port(id, &code, buffer, sizeof(buffer));
	     }},
	    {"reader with a timeout", false,
	     [](port_id id) {
		     char buffer[8];
		     int32 code;
		     // 60 s is far beyond the settling time, so a return with B_BAD_PORT_ID comes from the
		     // deletion and not from the timeout.
		     return read_port_etc(id, &code, buffer, sizeof(buffer),
		                          B_RELATIVE_TIMEOUT, 60000000);
	     }},
	    {"size waiter", false,
	     [](port_id id) { return port_buffer_size_etc(id, 0, 0); }},
	    {"writer", true, [](port_id id) { return write_port(id, 1, "x", 1); }},
	    {"writer with a timeout", true,
	     [](port_id id) {
		     return write_port_etc(id, 1, "x", 1, B_RELATIVE_TIMEOUT, 60000000);
	     }},
	};
	for (const waiter_case& c : cases) {
		SCOPED_TRACE(c.name);
		// Capacity 1 lets a single message fill the port for the writer cases; the reader cases
		// need it empty.
		port_id id = create_port(1, "doomed");
		ASSERT_GT(id, 0);
		if (c.fill) {
			ASSERT_EQ(write_port(id, 1, "x", 1), B_OK);
		}

		// More than one, so that a deletion that woke a single waiter would leave the joins below
		// hanging.
		constexpr int kWaiters = 3;
		std::atomic<ssize_t> results[kWaiters];
		std::vector<std::thread> threads;
		for (int i = 0; i < kWaiters; i++)
			threads.emplace_back([&, i] { results[i] = c.wait(id); });
		// A thread that calls only after the deletion gets B_BAD_PORT_ID as well, so bad timing
		// cannot fail the test, only make it check less.
		snooze(kSettle);
		EXPECT_EQ(delete_port(id), B_OK);
		for (std::thread& thread : threads)
			thread.join();
		for (int i = 0; i < kWaiters; i++)
			EXPECT_EQ(results[i], B_BAD_PORT_ID);
	}
}

TEST(Ports, AClosedPortRefusesWritersAndLetsReadersDrainIt) {
	test_port port(2);
	ASSERT_EQ(write_port(port.id, 1, "a", 1), B_OK);
	ASSERT_EQ(write_port(port.id, 2, "b", 1), B_OK);

	// A writer waiting on the full port gives up when it is closed.
	std::atomic<status_t> waitingWriter{B_OK};
	// Both slots are taken, so this third message has to wait.
	std::thread writer([&] { waitingWriter = write_port(port.id, 3, "c", 1); });
	snooze(kSettle);
	EXPECT_EQ(close_port(port.id), B_OK);
	writer.join();
	EXPECT_EQ(waitingWriter, B_BAD_PORT_ID);
	// The port is still full here, yet the write returns at once: closed is reported instead of
	// waiting for room.
	EXPECT_EQ(write_port(port.id, 4, "d", 1), B_BAD_PORT_ID);

	char buffer[4];
	int32 code = 0;
	// The messages queued before the close come out in order, each read returning its length of 1.
	EXPECT_EQ(read_port(port.id, &code, buffer, sizeof(buffer)), 1);
	EXPECT_EQ(code, 1);
	EXPECT_EQ(read_port(port.id, &code, buffer, sizeof(buffer)), 1);
	EXPECT_EQ(code, 2);
	// Drained: readers are told at once instead of waiting for ever.
	EXPECT_EQ(read_port(port.id, &code, buffer, sizeof(buffer)), B_BAD_PORT_ID);
	// Flags of 0 mean no timeout, so on an open empty port this call would wait until a message
	// came.
	EXPECT_EQ(port_buffer_size_etc(port.id, 0, 0), B_BAD_PORT_ID);
	// The count is 0 and not an error: a closed port keeps its id until it is deleted.
	EXPECT_EQ(port_count(port.id), 0);
}

TEST(Ports, ClosingAnEmptyPortWakesItsWaitingReaders) {
	test_port port(1);
	// Starts as a value the test does not expect, so the reader must have stored the error.
	std::atomic<ssize_t> result{B_OK};
	std::thread reader([&] {
		char buffer[4];
		int32 code;
		result = read_port(port.id, &code, buffer, sizeof(buffer));
	});
	snooze(kSettle);
	EXPECT_EQ(close_port(port.id), B_OK);
	reader.join();
	EXPECT_EQ(result, B_BAD_PORT_ID);
}

TEST(Ports, TheIdOfADeletedPortStaysInvalidWhenItsEntryIsUsedAgain) {
	// Counts are compared with this one, so ports that exist already do not matter.
	int32 before = kit_port_count();
	port_id stale = create_port(1, "stale");
	ASSERT_GT(stale, 0);
	// The port is deleted with a message still in it.
	ASSERT_EQ(write_port(stale, 1, "x", 1), B_OK);
	ASSERT_EQ(delete_port(stale), B_OK);
	EXPECT_EQ(kit_port_count(), before);

	// Enough ports, one after another, that every entry of the table is
	// used again.
	for (int i = 0; i < 10000; i++) {
		port_id id = create_port(1, "churn");
		ASSERT_GT(id, 0);
		ASSERT_NE(id, stale);
		// The new port is empty and has room, so if the stale id reached it through a shared
		// entry, this write would succeed.
		EXPECT_EQ(write_port(stale, 1, "x", 1), B_BAD_PORT_ID);
		EXPECT_EQ(port_count(stale), B_BAD_PORT_ID);
		// Deleting in each round keeps the table from filling up and frees the entry for a later
		// round.
		ASSERT_EQ(delete_port(id), B_OK);
	}
	EXPECT_EQ(delete_port(stale), B_BAD_PORT_ID);
	EXPECT_EQ(kit_port_count(), before);
}

TEST(Ports, AFullPortTableRefusesMorePortsUntilOneIsDeleted) {
	int32 before = kit_port_count();
	std::vector<port_id> ports;
	port_id id;
	// The loop ends on the first id that is not positive, which leaves the error code in id for
	// the check below.
	while ((id = create_port(1, "filler")) > 0)
		ports.push_back(id);
	EXPECT_EQ(id, B_NO_MORE_PORTS);
	EXPECT_FALSE(ports.empty());
	// The refused create must not have been counted.
	EXPECT_EQ(kit_port_count(), before + static_cast<int32>(ports.size()));

	ASSERT_EQ(delete_port(ports.back()), B_OK);
	ports.pop_back();
	id = create_port(1, "again");
	EXPECT_GT(id, 0);
	if (id > 0)
		ports.push_back(id);

	// Every entry is given back, or later tests in the same process could make no ports.
	for (port_id port : ports)
		EXPECT_EQ(delete_port(port), B_OK);
	EXPECT_EQ(kit_port_count(), before);
}

TEST(Ports, MessagesArriveInTheOrderTheyWereWritten) {
	// With 4 slots for 20000 messages, the writer cannot run far ahead and the queue wraps around
	// many times.
	test_port port(4);
	constexpr int32 kMessages = 20000;
	std::thread writer([&] {
		for (int32 i = 0; i < kMessages; i++)
			ASSERT_EQ(write_port(port.id, i, &i, sizeof(i)), B_OK);
	});
	for (int32 i = 0; i < kMessages; i++) {
		int32 code = -1;
		int32 value = -1;
		ASSERT_EQ(read_port(port.id, &code, &value, sizeof(value)),
		          static_cast<ssize_t>(sizeof(value)));
		// Code and value both carry i, so a code paired with the data of another message is caught
		// too.
		ASSERT_EQ(code, i);
		ASSERT_EQ(value, i);
	}
	writer.join();
	EXPECT_EQ(port_count(port.id), 0);
}

TEST(Ports, ManyWritersAndReadersLoseNoMessage) {
	test_port port(16);
	constexpr int32 kWriters = 4;
	constexpr int32 kReaders = 2;
	constexpr int32 kPerWriter = 20000;
	struct message {
		int32 writer;
		int32 sequence;
	};

	// received[w][s] counts how often message s of writer w arrived.
	std::vector<std::vector<std::atomic<int32>>> received(kWriters);
	// Atomics can be neither copied nor moved, so each row is built at its full size and its
	// storage is moved in.
	for (auto& counts : received)
		counts = std::vector<std::atomic<int32>>(kPerWriter);
	std::atomic<int32> outOfOrder{0};

	std::vector<std::thread> threads;
	for (int32 w = 0; w < kWriters; w++) {
		threads.emplace_back([&, w] {
			for (int32 s = 0; s < kPerWriter; s++) {
				message m = {w, s};
				ASSERT_EQ(write_port(port.id, w, &m, sizeof(m)), B_OK);
			}
		});
	}
	// Counts the reads still to be claimed, 80000 in all, not the messages in the port.
	std::atomic<int32> remaining{kWriters * kPerWriter};
	for (int32 r = 0; r < kReaders; r++) {
		threads.emplace_back([&] {
			// Each reader sees each writer's messages in rising order.
			std::vector<int32> last(kWriters, -1);
			// A reader claims a message before it reads. At 1, the first reader gets 1 and reads
			// the last message, and the other gets 0 and stops, so none waits for a message that
			// will not come.
			while (remaining.fetch_sub(1) > 0) {
				message m;
				int32 code;
				ASSERT_EQ(read_port(port.id, &code, &m, sizeof(m)),
				          static_cast<ssize_t>(sizeof(m)));
				ASSERT_EQ(code, m.writer);
				// The fields are used as indexes below, so their ranges are checked first.
				ASSERT_GE(m.writer, 0);
				ASSERT_LT(m.writer, kWriters);
				ASSERT_GE(m.sequence, 0);
				ASSERT_LT(m.sequence, kPerWriter);
				// Gaps are fine, since the other reader took those messages; an equal or lower
				// number means a repeat or a wrong order.
				if (m.sequence <= last[m.writer])
					outOfOrder++;
				last[m.writer] = m.sequence;
				received[m.writer][m.sequence]++;
			}
		});
	}
	for (std::thread& thread : threads)
		thread.join();

	EXPECT_EQ(outOfOrder, 0);
	// Counts both lost messages (0 arrivals) and repeated ones (2 or more).
	int32 wrong = 0;
	for (auto& counts : received) {
		for (auto& count : counts)
			wrong += count != 1;
	}
	EXPECT_EQ(wrong, 0);
	EXPECT_EQ(port_count(port.id), 0);
}

TEST(Time, SystemTimeNeverGoesBackAndSnoozeSleepsAtLeastItsDuration) {
	bigtime_t start = system_time();
	EXPECT_GT(start, 0);
	EXPECT_EQ(snooze(2000), B_OK);
	bigtime_t afterSnooze = system_time();
	EXPECT_GE(afterSnooze - start, 2000);
	EXPECT_EQ(snooze_until(afterSnooze + 2000), B_OK);
	EXPECT_GE(system_time(), afterSnooze + 2000);
	// A negative duration and a moment long past count as already over and give B_OK, unlike a
	// port call whose deadline has passed.
	EXPECT_EQ(snooze(-5), B_OK);
	EXPECT_EQ(snooze_until(0), B_OK);
}

TEST(Time, FindThreadGivesEachThreadItsOwnId) {
	thread_id self = find_thread(nullptr);
	EXPECT_GT(self, 0);
	EXPECT_EQ(find_thread(nullptr), self);
	thread_id other = 0;
	// The calling thread is still alive while this one runs, so the two ids cannot be the same one
	// used again.
	std::thread([&] { other = find_thread(nullptr); }).join();
	EXPECT_GT(other, 0);
	EXPECT_NE(other, self);
	EXPECT_EQ(find_thread("no such thread"), B_NAME_NOT_FOUND);
}

} // namespace
