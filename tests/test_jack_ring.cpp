// The fixed lock-free ring between JACK's real-time thread and a JACK
// endpoint's control thread: what it holds, what it refuses, and a stream of
// records handed from one thread to another intact and in order (which
// ThreadSanitizer checks for the ordering of its indices). Test threads only.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "JackRing.h"

namespace {

TEST(JackRing, HoldsWhatFitsAndRefusesWhatDoesNot) {
	JackRing ring(100);
	ASSERT_EQ(ring.Capacity(), 128u);
	std::vector<uint8_t> bytes(100);
	for (size_t i = 0; i < bytes.size(); i++)
		bytes[i] = uint8_t(i);

	ASSERT_TRUE(ring.Write(bytes.data(), 100));
	EXPECT_EQ(ring.ReadSpace(), 100u);
	EXPECT_EQ(ring.WriteSpace(), 28u);
	// All or nothing: a write that does not fit leaves the ring as it was.
	EXPECT_FALSE(ring.Write(bytes.data(), 29));
	EXPECT_EQ(ring.ReadSpace(), 100u);

	uint8_t first[10];
	ASSERT_TRUE(ring.Peek(first, sizeof(first)));
	EXPECT_EQ(first[9], 9);
	EXPECT_EQ(ring.ReadSpace(), 100u) << "a peek takes nothing";
	ASSERT_TRUE(ring.Read(nullptr, 90));
	EXPECT_FALSE(ring.Read(first, 11)) << "only 10 are left";

	// Across the end of the memory and back to its start.
	ASSERT_TRUE(ring.Write(bytes.data(), 100));
	std::vector<uint8_t> out(110);
	ASSERT_TRUE(ring.Read(out.data(), 110));
	for (size_t i = 0; i < 10; i++)
		EXPECT_EQ(out[i], uint8_t(90 + i));
	for (size_t i = 0; i < 100; i++)
		ASSERT_EQ(out[10 + i], uint8_t(i)) << "at " << i;
	EXPECT_EQ(ring.ReadSpace(), 0u);
	EXPECT_EQ(ring.WriteSpace(), 128u);
}

TEST(JackRing, HandsRecordsFromOneThreadToAnotherWholeAndInOrder) {
	// Records of a header (sequence number, length) and that many bytes of
	// a pattern, of every length from 0 to 300, through a ring smaller than
	// some of them together: the writer waits for room, the reader for data.
	JackRing ring(1024);
	constexpr uint32_t kRecords = 20000;
	std::atomic<bool> stop{false};
	std::thread writer([&] {
		std::vector<uint8_t> record(8 + 300);
		for (uint32_t n = 0; n < kRecords; n++) {
			uint32_t length = n % 301;
			memcpy(record.data(), &n, 4);
			memcpy(record.data() + 4, &length, 4);
			for (uint32_t i = 0; i < length; i++)
				record[8 + i] = uint8_t(n + i);
			while (!ring.Write(record.data(), 8 + length)) {
				if (stop.load())
					return;
				std::this_thread::yield();
			}
		}
	});
	uint32_t wrong = 0;
	std::vector<uint8_t> data(300);
	for (uint32_t n = 0; n < kRecords && wrong == 0; n++) {
		uint32_t header[2];
		while (!ring.Peek(header, sizeof(header)))
			std::this_thread::yield();
		while (ring.ReadSpace() < 8 + header[1])
			std::this_thread::yield();
		ring.Read(nullptr, 8);
		ring.Read(data.data(), header[1]);
		if (header[0] != n || header[1] != n % 301)
			wrong++;
		for (uint32_t i = 0; i < header[1]; i++)
			wrong += data[i] != uint8_t(n + i);
		EXPECT_EQ(wrong, 0u) << "record " << n;
	}
	stop.store(true);
	writer.join();
	EXPECT_EQ(ring.ReadSpace(), 0u);
}

} // namespace
