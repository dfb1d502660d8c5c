// Buffers and buffer groups: requests by size and with timeouts, waiting for
// a recycle, double recycles, deleting a group while its buffers are held,
// the buffer lookup of the receiving side, and a stress of many holders.
// Runs on the test's main thread and the threads it starts.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "../platform/src/KitPrivate.h"
#include "Buffer.h"
#include "BufferGroup.h"
#include "KitStats.h"
#include "OS.h"

namespace {

// Long enough that a thread that is about to block has blocked.
constexpr bigtime_t kSettle = 20000;

// Every test ends with every buffer back and every group gone.
class Buffers : public testing::Test {
protected:
	// The counts are taken before each test, so TearDown compares against what was there at the
	// start and not against zero.
	void SetUp() override {
		fGroups = kit_group_count();
		fBuffers = kit_buffer_count();
		fHeld = kit_held_buffer_count();
	}

	// Runs after the test body has returned, when its local groups are already destroyed. A buffer
	// that a test forgot to recycle shows up here, and so does its group, which stays counted
	// while a buffer is out.
	void TearDown() override {
		EXPECT_EQ(kit_held_buffer_count(), fHeld);
		EXPECT_EQ(kit_buffer_count(), fBuffers);
		EXPECT_EQ(kit_group_count(), fGroups);
	}

	int32 fGroups = 0;
	int32 fBuffers = 0;
	int32 fHeld = 0;
};

TEST_F(Buffers, AGroupRefusesAZeroSizeOrACountOutOfRange) {
	struct bad_group {
		size_t size;
		int32 count;
	};
	// Each case has one bad value and one good one, so a refusal can only come from the bad one.
	// The last count is one past the limit.
	const bad_group cases[] = {
	    {0, 3},
	    {1024, 0},
	    {1024, -1},
	    {1024, BBufferGroup::kMaxBuffersPerGroup + 1},
	};
	for (const bad_group& c : cases) {
		SCOPED_TRACE(testing::Message()
		             << "size " << c.size << ", count " << c.count);
		BBufferGroup group(c.size, c.count);
		EXPECT_EQ(group.InitCheck(), B_BAD_VALUE);
		EXPECT_EQ(group.ID(), 0);
		// A group that failed to set up still answers requests, with null and B_NO_INIT.
		EXPECT_EQ(group.RequestBuffer(0, 0), nullptr);
		EXPECT_EQ(group.RequestError(), B_NO_INIT);
	}
}

TEST_F(Buffers, RequestBufferHandsOutAnyBufferLargeEnoughAndRefusesLarger) {
	BBufferGroup group(1024, 3);
	ASSERT_EQ(group.InitCheck(), B_OK);

	struct request_case {
		size_t size;
		bool granted;
	};
	// 1024 and 1025 sit on either side of the limit. The last case is the largest size_t, which a
	// check that used signed numbers or added to the size would let through.
	const request_case cases[] = {
	    {0, true},
	    {1, true},
	    {1024, true},
	    {1025, false},
	    {static_cast<size_t>(-1), false},
	};
	for (const request_case& c : cases) {
		SCOPED_TRACE(testing::Message() << "size " << c.size);
		// Too large never waits, even with no timeout.
		BBuffer* buffer = group.RequestBuffer(c.size, B_INFINITE_TIMEOUT);
		if (!c.granted) {
			EXPECT_EQ(buffer, nullptr);
			EXPECT_EQ(group.RequestError(), B_MEDIA_BAD_BUFFER);
			continue;
		}
		ASSERT_NE(buffer, nullptr);
		EXPECT_EQ(group.RequestError(), B_OK);
		// Size is the whole buffer's size, whatever smaller size was asked for.
		EXPECT_EQ(buffer->Size(), 1024u);
		EXPECT_GT(buffer->ID(), 0);
		buffer->Recycle();
	}
	// Refused requests must not use up a buffer, and the granted ones were all recycled.
	EXPECT_EQ(group.CountFreeBuffers(), 3);
}

TEST_F(Buffers, ARequestedBufferComesWithAFreshHeader) {
	// With a single buffer the second request has to return the one whose header was changed here.
	BBufferGroup group(256, 1);
	BBuffer* buffer = group.RequestBuffer(0);
	ASSERT_NE(buffer, nullptr);
	media_header* header = buffer->Header();
	header->type = B_MEDIA_RAW_AUDIO;
	header->start_time = 12345;
	header->time_source = 7;
	header->destination = 3;
	buffer->SetSizeUsed(100);
	buffer->Recycle();

	buffer = group.RequestBuffer(0);
	ASSERT_NE(buffer, nullptr);
	media_header expected;
	// memcmp also compares padding bytes, so the expected header is zeroed whole before its one
	// field that is not zero, the buffer's ID, is set.
	memset(&expected, 0, sizeof(expected));
	expected.buffer = buffer->ID();
	EXPECT_EQ(memcmp(buffer->Header(), &expected, sizeof(expected)), 0);
	EXPECT_EQ(buffer->SizeUsed(), 0u);
	buffer->Recycle();
}

TEST_F(Buffers, SetSizeUsedIsClampedToTheBuffersSize) {
	BBufferGroup group(256, 1);
	BBuffer* buffer = group.RequestBuffer(0);
	ASSERT_NE(buffer, nullptr);
	buffer->SetSizeUsed(100);
	EXPECT_EQ(buffer->SizeUsed(), 100u);
	// 1000 is more than the 256 bytes there are, so 256 is stored. The call neither fails nor
	// keeps the earlier 100.
	buffer->SetSizeUsed(1000);
	EXPECT_EQ(buffer->SizeUsed(), 256u);
	buffer->Recycle();
}

TEST_F(Buffers, ARequestTimesOutWhenEveryBufferIsHeld) {
	BBufferGroup group(64, 2);
	BBuffer* first = group.RequestBuffer(0, 0);
	BBuffer* second = group.RequestBuffer(0, 0);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	EXPECT_NE(first, second);

	// Zero must fail at once and 10000 µs only after waiting. Just the lower bound is checked,
	// since a loaded machine may return late.
	for (bigtime_t timeout : {bigtime_t(0), bigtime_t(10000)}) {
		SCOPED_TRACE(testing::Message() << "timeout " << timeout);
		bigtime_t start = system_time();
		EXPECT_EQ(group.RequestBuffer(0, timeout), nullptr);
		EXPECT_EQ(group.RequestError(), B_TIMED_OUT);
		EXPECT_GE(system_time() - start, timeout);
	}
	// WaitForBuffers waits for the whole group to be free, and here both buffers are out.
	EXPECT_EQ(group.WaitForBuffers(0), B_TIMED_OUT);
	first->Recycle();
	second->Recycle();
	EXPECT_EQ(group.WaitForBuffers(0), B_OK);
}

TEST_F(Buffers, AWaitingRequestGetsTheBufferRecycledByAnotherThread) {
	BBufferGroup group(64, 1);
	BBuffer* held = group.RequestBuffer(0);
	ASSERT_NE(held, nullptr);

	std::atomic<BBuffer*> granted{nullptr};
	std::atomic<bool> returned{false};
	std::thread requester([&] {
		granted = group.RequestBuffer(0, B_INFINITE_TIMEOUT);
		returned = true;
	});
	// Gives the requester time to block. If it starts late the check below still passes; it then
	// only proves less.
	snooze(kSettle);
	EXPECT_FALSE(returned);
	held->Recycle();
	// After the join both atomics have their final values.
	requester.join();
	// The group has one buffer, so the request can only have been served by the recycle above.
	EXPECT_EQ(granted.load(), held);
	ASSERT_NE(granted.load(), nullptr);
	granted.load()->Recycle();
}

TEST_F(Buffers, WaitForBuffersReturnsOnceTheLastBufferIsBack) {
	BBufferGroup group(64, 2);
	BBuffer* first = group.RequestBuffer(0);
	BBuffer* second = group.RequestBuffer(0);
	ASSERT_NE(second, nullptr);
	// The two recycles are spaced apart so that a wait which ended after the first one would be
	// caught: the count below would then be 1, not 2.
	std::thread recycler([&] {
		snooze(kSettle);
		first->Recycle();
		snooze(kSettle);
		second->Recycle();
	});
	EXPECT_EQ(group.WaitForBuffers(B_INFINITE_TIMEOUT), B_OK);
	EXPECT_EQ(group.CountFreeBuffers(), 2);
	// The thread refers to this test's locals and must be joined before they go.
	recycler.join();
}

TEST_F(Buffers, RecyclingABufferTwiceIsReportedAndChangesNothing) {
	BBufferGroup group(64, 2);
	BBuffer* buffer = group.RequestBuffer(0);
	ASSERT_NE(buffer, nullptr);
	buffer->Recycle();
	// Taken after the proper recycle, so that the second one must leave it exactly as it is.
	int32 held = kit_held_buffer_count();

	// Captures only the output of the second recycle; the whole text is compared, so a change of
	// the message has to be made here too.
	testing::internal::CaptureStderr();
	buffer->Recycle();
	std::string report = testing::internal::GetCapturedStderr();
	EXPECT_EQ(report, "BBuffer::Recycle: buffer " +
	                      std::to_string(buffer->ID()) +
	                      " is not held (recycled twice?)\n");
	EXPECT_EQ(kit_held_buffer_count(), held);
	EXPECT_EQ(group.CountFreeBuffers(), 2);

	// Both buffers can still be had, once each.
	BBuffer* first = group.RequestBuffer(0, 0);
	// Had the second recycle put the buffer on the free list again, these two requests could
	// return the same pointer, or a third could succeed.
	BBuffer* second = group.RequestBuffer(0, 0);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	EXPECT_NE(first, second);
	EXPECT_EQ(group.RequestBuffer(0, 0), nullptr);
	first->Recycle();
	second->Recycle();
}

TEST_F(Buffers, HeldBuffersOutliveTheirDeletedGroupUntilRecycled) {
	// On the heap, so that the test can delete the group while two of its three buffers are held.
	BBufferGroup* group = new BBufferGroup(512, 3);
	ASSERT_EQ(group->InitCheck(), B_OK);
	int32 groupID = group->ID();
	EXPECT_EQ(BBufferGroup::ForID(groupID), group);
	BBuffer* first = group->RequestBuffer(0);
	BBuffer* second = group->RequestBuffer(0);
	ASSERT_NE(first, nullptr);
	ASSERT_NE(second, nullptr);
	BBuffer* list[3];
	ASSERT_EQ(group->GetBufferList(3, list), B_OK);
	media_buffer_id freeID = 0;
	// The list holds free and held buffers alike, so the one that is neither `first` nor `second`
	// is the free one. Its ID is kept, because its pointer is of no use once the group is deleted.
	for (BBuffer* buffer : list) {
		if (buffer != first && buffer != second)
			freeID = buffer->ID();
	}
	ASSERT_NE(freeID, 0);
	// Two different patterns, so that memory that was released, or shared by the two buffers,
	// would show when it is read back after the delete.
	memset(first->Data(), 0x5a, first->Size());
	memset(second->Data(), 0xa5, second->Size());

	delete group;
	EXPECT_EQ(BBufferGroup::ForID(groupID), nullptr);
	// ForID no longer finds the group, yet it stays counted until its last held buffer is back.
	EXPECT_EQ(kit_group_count(), fGroups + 1);
	// The held buffers can still be received; the free one is gone.
	EXPECT_EQ(kit_buffer_for_receive(first->ID()), first);
	EXPECT_EQ(kit_buffer_for_receive(second->ID()), second);
	EXPECT_EQ(kit_buffer_for_receive(freeID), nullptr);

	const unsigned char* data = static_cast<unsigned char*>(first->Data());
	for (size_t i = 0; i < first->Size(); i++)
		ASSERT_EQ(data[i], 0x5a);
	// Read before the recycle: with the group deleted, the buffer does not outlive it.
	media_buffer_id firstID = first->ID();
	first->Recycle();
	EXPECT_EQ(kit_buffer_for_receive(firstID), nullptr);
	EXPECT_EQ(kit_group_count(), fGroups + 1);

	data = static_cast<unsigned char*>(second->Data());
	for (size_t i = 0; i < second->Size(); i++)
		ASSERT_EQ(data[i], 0xa5);
	second->Recycle();
	// The last recycle takes the remains of the group with it, so the count is back where it
	// began.
	EXPECT_EQ(kit_group_count(), fGroups);
}

TEST_F(Buffers, DeletingAGroupWakesItsWaitingRequestsWithNoBuffer) {
	BBufferGroup* group = new BBufferGroup(64, 1);
	BBuffer* held = group->RequestBuffer(0);
	ASSERT_NE(held, nullptr);

	constexpr int kWaiters = 3;
	std::atomic<BBuffer*> results[kWaiters];
	// The group may be deleted only once every waiter is on its way into
	// RequestBuffer: a thread that a loaded machine started late would
	// otherwise call into a deleted group.
	std::atomic<int> started{0};
	std::vector<std::thread> waiters;
	for (int i = 0; i < kWaiters; i++) {
		// Starts as something other than null, so that null at the end proves the request returned
		// it.
		results[i] = held;
		// `i` is captured by value because the loop goes on changing it while the threads run.
		waiters.emplace_back([&, i] {
			started++;
			results[i] = group->RequestBuffer(0, B_INFINITE_TIMEOUT);
		});
	}
	while (started.load() < kWaiters)
		snooze(1000);
	// `started` only says that a thread is about to make its call; this pause lets the calls
	// block.
	snooze(kSettle);
	delete group;
	for (std::thread& waiter : waiters)
		waiter.join();
	for (int i = 0; i < kWaiters; i++)
		EXPECT_EQ(results[i].load(), nullptr);
	// The buffer was held through the delete, so it is still the test's to give back.
	held->Recycle();
}

TEST_F(Buffers, TheReceivingSideFindsOnlyBuffersThatAreHeld) {
	BBufferGroup group(64, 2);
	BBuffer* buffer = group.RequestBuffer(0);
	ASSERT_NE(buffer, nullptr);
	media_buffer_id id = buffer->ID();
	EXPECT_EQ(kit_buffer_for_receive(id), buffer);
	buffer->Recycle();
	// The same ID that was found a moment ago no longer is, so a late message naming a recycled
	// buffer gets nothing.
	EXPECT_EQ(kit_buffer_for_receive(id), nullptr);
	EXPECT_EQ(kit_buffer_for_receive(0), nullptr);
	EXPECT_EQ(kit_buffer_for_receive(-1), nullptr);
	EXPECT_EQ(kit_buffer_for_receive(INT32_MAX), nullptr);
}

TEST_F(Buffers, GetBufferListCopiesAtMostTheGroupsBuffers) {
	BBufferGroup group(64, 3);
	int32 count = 0;
	ASSERT_EQ(group.CountBuffers(&count), B_OK);
	EXPECT_EQ(count, 3);

	// An address that is never dereferenced, only compared, to tell slots that were written from
	// those left alone.
	BBuffer* sentinel = reinterpret_cast<BBuffer*>(0x1);
	BBuffer* list[5] = {sentinel, sentinel, sentinel, sentinel, sentinel};
	EXPECT_EQ(group.GetBufferList(0, list), B_OK);
	EXPECT_EQ(list[0], sentinel);
	// A null list is accepted when nothing is to be copied, but refused below when the count is 2.
	EXPECT_EQ(group.GetBufferList(0, nullptr), B_OK);
	EXPECT_EQ(group.GetBufferList(-1, list), B_BAD_VALUE);
	EXPECT_EQ(group.GetBufferList(2, nullptr), B_BAD_VALUE);

	// Five are asked for and three exist: slots 0 to 2 are filled with different buffers and slot
	// 3 keeps the sentinel. The call still succeeds.
	EXPECT_EQ(group.GetBufferList(5, list), B_OK);
	for (int i = 0; i < 3; i++) {
		ASSERT_NE(list[i], sentinel);
		for (int j = 0; j < i; j++)
			EXPECT_NE(list[i]->ID(), list[j]->ID());
	}
	EXPECT_EQ(list[3], sentinel);
	// Listing the buffers does not hold them.
	EXPECT_EQ(group.CountFreeBuffers(), 3);
}

TEST_F(Buffers, ForIDFindsALiveGroup) {
	BBufferGroup first(64, 1);
	BBufferGroup second(64, 1);
	EXPECT_NE(first.ID(), second.ID());
	EXPECT_EQ(BBufferGroup::ForID(first.ID()), &first);
	EXPECT_EQ(BBufferGroup::ForID(second.ID()), &second);
	// 0 is the ID of a group that failed to set up, so it must not find one.
	EXPECT_EQ(BBufferGroup::ForID(0), nullptr);
}

TEST_F(Buffers, NoBufferIsEverHandedToTwoHoldersAtOnce) {
	BBufferGroup group(64, 3);
	BBuffer* list[3];
	ASSERT_EQ(group.GetBufferList(3, list), B_OK);
	// One count per buffer, at the same index as the buffer has in `list`.
	std::atomic<int32> holders[3] = {};
	std::atomic<int32> doubleHeld{0};

	// Twice as many threads as buffers, so requests have to wait and are served by other threads'
	// recycles, over 30000 requests in all.
	constexpr int kThreads = 6;
	constexpr int kRounds = 5000;
	std::vector<std::thread> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.emplace_back([&] {
			for (int r = 0; r < kRounds; r++) {
				BBuffer* buffer = group.RequestBuffer(0, B_INFINITE_TIMEOUT);
				// A failure here returns from the lambda only, which ends this thread's rounds
				// while the others go on.
				ASSERT_NE(buffer, nullptr);
				int index = 0;
				while (list[index] != buffer)
					index++;
				// fetch_add returns the value before the addition: 0 for a sole holder, and 1 or
				// more if another thread has the same buffer.
				if (holders[index].fetch_add(1) != 0)
					doubleHeld++;
				// Must come before the recycle. Otherwise the next holder could get the buffer
				// while the count is still 1 and report a double hold that never was.
				holders[index].fetch_sub(1);
				buffer->Recycle();
			}
		});
	}
	for (std::thread& thread : threads)
		thread.join();
	EXPECT_EQ(doubleHeld, 0);
	EXPECT_EQ(group.CountFreeBuffers(), 3);
}

} // namespace
