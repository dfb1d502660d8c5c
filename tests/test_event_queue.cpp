// The timed event queue: order of events (equal times included), every way
// of flushing, the cleanup of flushed events, finding and walking events.
// Runs on the test's main thread.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "BufferGroup.h"
#include "KitStats.h"
#include "TimedEventQueue.h"

namespace {

typedef BTimedEventQueue Q;

// The `data` of every event in the queue, in order.
std::vector<int32> queued_data(BTimedEventQueue& queue) {
	std::vector<int32> data;
	// With no time or type given the walk meets the whole queue, and B_NO_ACTION leaves it as it
	// is. The lambda captures nothing, as the hook is a plain function pointer, so the vector
	// travels through `context`.
	queue.DoForEach(
	    [](media_timed_event* event, void* context) {
		    static_cast<std::vector<int32>*>(context)->push_back(event->data);
		    return Q::B_NO_ACTION;
	    },
	    &data);
	return data;
}

// These events have no cleanup and no pointer; `data` is the mark by which the tests tell them
// apart.
media_timed_event event_at(bigtime_t time, int32 type, int32 data) {
	return media_timed_event(time, type, nullptr, Q::B_NO_CLEANUP, data, 0,
	                         nullptr, 0);
}

TEST(TimedEventQueue, EventsComeOutInTimeOrderAndEqualTimesInOrderAdded) {
	BTimedEventQueue queue;
	// `data` is the index here: time 10 is at 1, 3 and 5, time 20 at 2, and time 30 at 0 and 4,
	// which gives the expected order below.
	const bigtime_t times[] = {30, 10, 20, 10, 30, 10};
	for (int32 i = 0; i < 6; i++)
		ASSERT_EQ(queue.AddEvent(event_at(times[i], Q::B_TIMER, i)), B_OK);
	EXPECT_EQ(queue.EventCount(), 6);
	EXPECT_EQ(queue.FirstEventTime(), 10);
	EXPECT_EQ(queue.LastEventTime(), 30);
	// Of the two events at 30 the one added later is last, so it is 4 and not 0.
	EXPECT_EQ(queue.LastEvent()->data, 4);

	const int32 expected[] = {1, 3, 5, 2, 0, 4};
	for (int32 data : expected) {
		media_timed_event event;
		ASSERT_EQ(queue.RemoveFirstEvent(&event), B_OK);
		EXPECT_EQ(event.data, data);
	}
	EXPECT_FALSE(queue.HasEvents());
	// On an empty queue removal fails, the pointers are null and both times are
	// B_INFINITE_TIMEOUT, so "no event" reads as a time that never comes.
	EXPECT_EQ(queue.RemoveFirstEvent(), B_ERROR);
	EXPECT_EQ(queue.FirstEvent(), nullptr);
	EXPECT_EQ(queue.FirstEventTime(), B_INFINITE_TIMEOUT);
	EXPECT_EQ(queue.LastEventTime(), B_INFINITE_TIMEOUT);
}

TEST(TimedEventQueue, EventsWithoutARealTypeAreRefused) {
	BTimedEventQueue queue;
	EXPECT_EQ(queue.AddEvent(event_at(1, Q::B_NO_EVENT, 0)), B_BAD_VALUE);
	// B_ANY_EVENT matches every type when flushing or finding, so it cannot be the type of a
	// queued event.
	EXPECT_EQ(queue.AddEvent(event_at(1, Q::B_ANY_EVENT, 0)), B_BAD_VALUE);
	EXPECT_EQ(queue.EventCount(), 0);
}

TEST(TimedEventQueue, RemoveEventTakesOnlyAnEventEqualInEveryField) {
	BTimedEventQueue queue;
	queue.AddEvent(event_at(10, Q::B_TIMER, 1));
	queue.AddEvent(event_at(10, Q::B_TIMER, 2));
	// Differs from the queued events in `data` alone, which is enough for no match.
	media_timed_event other = event_at(10, Q::B_TIMER, 3);
	EXPECT_EQ(queue.RemoveEvent(&other), B_ERROR);
	// A separate object with the same fields: events are compared by value, not by address. It
	// takes the second of two events at the same time and leaves the first.
	media_timed_event second = event_at(10, Q::B_TIMER, 2);
	EXPECT_EQ(queue.RemoveEvent(&second), B_OK);
	EXPECT_EQ(queued_data(queue), std::vector<int32>({1}));
}

// The queue every flush and find case starts from: data is the index.
void fill(BTimedEventQueue& queue) {
	queue.AddEvent(event_at(10, Q::B_HANDLE_BUFFER, 0));
	// Shares its time with the next event but not its type, so the cases can tell matching by time
	// from matching by type.
	queue.AddEvent(event_at(20, Q::B_START, 1));
	queue.AddEvent(event_at(20, Q::B_HANDLE_BUFFER, 2));
	queue.AddEvent(event_at(30, Q::B_HANDLE_BUFFER, 3));
	queue.AddEvent(event_at(40, Q::B_STOP, 4));
}

// One question to the queue that fill() makes, and its answer. The flush test and the find test
// share the table, so both must agree on what matches.
struct match_case {
	const char* name;
	bigtime_t time;
	Q::time_direction direction;
	bool inclusive;
	int32 type;
	std::vector<int32> matching; // data of the matching events, in order
};

// B_ALWAYS ignores the time, and B_AT_TIME gives the same answer whether `inclusive` is set or
// not. For the other two it decides about events exactly at the time: before 20 gives 0, 1 and 2
// when inclusive, and only 0 when not.
const match_case kMatchCases[] = {
    {"always, any type", 0, Q::B_ALWAYS, true, Q::B_ANY_EVENT, {0, 1, 2, 3, 4}},
    {"always, buffers", 0, Q::B_ALWAYS, false, Q::B_HANDLE_BUFFER, {0, 2, 3}},
    {"before 20, inclusive",
     20,
     Q::B_BEFORE_TIME,
     true,
     Q::B_ANY_EVENT,
     {0, 1, 2}},
    {"before 20, exclusive", 20, Q::B_BEFORE_TIME, false, Q::B_ANY_EVENT, {0}},
    {"before 30, inclusive, buffers",
     30,
     Q::B_BEFORE_TIME,
     true,
     Q::B_HANDLE_BUFFER,
     {0, 2, 3}},
    {"before 10, exclusive", 10, Q::B_BEFORE_TIME, false, Q::B_ANY_EVENT, {}},
    {"after 20, inclusive",
     20,
     Q::B_AFTER_TIME,
     true,
     Q::B_ANY_EVENT,
     {1, 2, 3, 4}},
    {"after 20, exclusive", 20, Q::B_AFTER_TIME, false, Q::B_ANY_EVENT, {3, 4}},
    {"after 10, exclusive, stops", 10, Q::B_AFTER_TIME, false, Q::B_STOP, {4}},
    {"after 40, exclusive", 40, Q::B_AFTER_TIME, false, Q::B_ANY_EVENT, {}},
    {"at 20", 20, Q::B_AT_TIME, true, Q::B_ANY_EVENT, {1, 2}},
    {"at 20, inclusive or not",
     20,
     Q::B_AT_TIME,
     false,
     Q::B_ANY_EVENT,
     {1, 2}},
    {"at 20, starts", 20, Q::B_AT_TIME, true, Q::B_START, {1}},
    {"at 25", 25, Q::B_AT_TIME, true, Q::B_ANY_EVENT, {}},
    {"always, a type not queued", 0, Q::B_ALWAYS, true, Q::B_SEEK, {}},
};

TEST(TimedEventQueue, FlushEventsRemovesExactlyTheMatchingEvents) {
	for (const match_case& c : kMatchCases) {
		SCOPED_TRACE(c.name);
		// A new queue for each case, since the flush changes it.
		BTimedEventQueue queue;
		fill(queue);
		std::vector<int32> kept;
		// What stays is whatever the case does not list: for "always, buffers" 0, 2 and 3 go, so 1
		// and 4 are kept in their order.
		for (int32 data : {0, 1, 2, 3, 4}) {
			if (std::find(c.matching.begin(), c.matching.end(), data) ==
			    c.matching.end())
				kept.push_back(data);
		}
		EXPECT_EQ(queue.FlushEvents(c.time, c.direction, c.inclusive, c.type),
		          B_OK);
		EXPECT_EQ(queued_data(queue), kept);
	}
}

TEST(TimedEventQueue, FindFirstMatchAndDoForEachSeeTheMatchingEventsInOrder) {
	// One queue serves all cases, because neither call changes it; the count at the end confirms
	// that.
	BTimedEventQueue queue;
	fill(queue);
	for (const match_case& c : kMatchCases) {
		SCOPED_TRACE(c.name);
		const media_timed_event* first =
		    queue.FindFirstMatch(c.time, c.direction, c.inclusive, c.type);
		// An empty list of matches means null here and, below, a hook that is never called.
		if (c.matching.empty()) {
			EXPECT_EQ(first, nullptr);
		} else {
			ASSERT_NE(first, nullptr);
			EXPECT_EQ(first->data, c.matching.front());
		}

		std::vector<int32> seen;
		queue.DoForEach(
		    [](media_timed_event* event, void* context) {
			    static_cast<std::vector<int32>*>(context)->push_back(
			        event->data);
			    return Q::B_NO_ACTION;
		    },
		    &seen, c.time, c.direction, c.inclusive, c.type);
		EXPECT_EQ(seen, c.matching);
	}
	EXPECT_EQ(queue.EventCount(), 5);
}

TEST(TimedEventQueue, DoForEachRemovesRetimesAndStopsAsItsHookAnswers) {
	BTimedEventQueue queue;
	fill(queue);
	// Buffers go, the start moves after the stop, and the walk ends there.
	queue.DoForEach(
	    [](media_timed_event* event, void*) {
		    if (event->type == Q::B_HANDLE_BUFFER)
			    return Q::B_REMOVE_EVENT;
		    if (event->type == Q::B_START) {
			    // Changing the time in place leaves the event out of order until the queue is
			    // sorted again, which is why the hook must answer B_RESORT_QUEUE.
			    event->event_time = 50;
			    return Q::B_RESORT_QUEUE;
		    }
		    // Only the stop gets here. The start, now at 50, lies behind it and is not visited
		    // again.
		    return Q::B_DONE;
	    },
	    nullptr);
	// Events 0, 2 and 3 were removed, the stop (4) is still at 40 and the start (1) now follows it
	// at 50.
	EXPECT_EQ(queued_data(queue), std::vector<int32>({4, 1}));
	EXPECT_EQ(queue.LastEventTime(), 50);
}

// The cleanup hook's context: the queue, so that the hook can add to it, and the `data` of the
// events it was called for, in order.
struct cleanup_record {
	BTimedEventQueue* queue;
	std::vector<int32> cleaned;
};

TEST(TimedEventQueue, FlushedEventsAreCleanedUpAndOthersAreNot) {
	// All three buffers are held from here on, so each one counted as free later was recycled by a
	// flush or by the test.
	BBufferGroup group(64, 3);
	BBuffer* flushed = group.RequestBuffer(0);
	BBuffer* removed = group.RequestBuffer(0);
	BBuffer* kept = group.RequestBuffer(0);
	ASSERT_NE(kept, nullptr);

	BTimedEventQueue queue;
	cleanup_record record = {&queue, {}};
	queue.SetCleanupHook(
	    [](const media_timed_event* event, void* context) {
		    auto* self = static_cast<cleanup_record*>(context);
		    self->cleaned.push_back(event->data);
		    // The hook may use the queue it is called from.
		    self->queue->AddEvent(event_at(99, Q::B_TIMER, 100 + event->data));
	    },
	    &record);

	// The cleanup value decides what a flush does: B_RECYCLE_BUFFER gives the buffer back without
	// calling the hook, while B_USER_CLEANUP and the value above it call the hook. The timer's
	// B_EXPIRE_TIMER does not reach it either.
	queue.AddEvent(media_timed_event(10, Q::B_HANDLE_BUFFER, flushed,
	                                 Q::B_RECYCLE_BUFFER, 1, 0, nullptr));
	queue.AddEvent(media_timed_event(20, Q::B_USER_EVENT, nullptr,
	                                 Q::B_USER_CLEANUP, 2, 0, nullptr));
	queue.AddEvent(media_timed_event(25, Q::B_USER_EVENT, nullptr,
	                                 Q::B_USER_CLEANUP + 1, 3, 0, nullptr));
	queue.AddEvent(media_timed_event(30, Q::B_TIMER, nullptr, Q::B_EXPIRE_TIMER,
	                                 4, 0, nullptr));
	// Added fifth but earliest in time, so it is the one RemoveFirstEvent takes below.
	queue.AddEvent(media_timed_event(5, Q::B_HANDLE_BUFFER, removed,
	                                 Q::B_RECYCLE_BUFFER, 5, 0, nullptr));
	queue.AddEvent(media_timed_event(50, Q::B_HANDLE_BUFFER, kept,
	                                 Q::B_RECYCLE_BUFFER, 6, 0, nullptr));

	// Taking an event out is not flushing it: its buffer stays held.
	media_timed_event first;
	ASSERT_EQ(queue.RemoveFirstEvent(&first), B_OK);
	EXPECT_EQ(first.pointer, removed);
	EXPECT_EQ(group.CountFreeBuffers(), 0);

	// Takes the events at 10, 20, 25 and 30. The one at 50 stays, and so do the two the hook adds
	// at 99 during the flush.
	EXPECT_EQ(queue.FlushEvents(40, Q::B_BEFORE_TIME), B_OK);
	// Only `flushed` is back: `removed` belongs to the test since it was taken out, and `kept` is
	// still queued.
	EXPECT_EQ(group.CountFreeBuffers(), 1);
	EXPECT_EQ(record.cleaned, std::vector<int32>({2, 3}));
	// The hook added 100 + 2 and 100 + 3, behind the event at 50.
	EXPECT_EQ(queued_data(queue), std::vector<int32>({6, 102, 103}));

	// The queue no longer knows this buffer, so the test has to recycle it. The flush below
	// returns `kept`, the third and last.
	removed->Recycle();
	queue.FlushEvents(0, Q::B_ALWAYS);
	EXPECT_EQ(group.CountFreeBuffers(), 3);
}

// Events that peers cause (data status, say) cannot grow a queue without
// limit: a full queue refuses the next event and counts it, leaves what it
// holds as it was, and takes events again once one has gone.
TEST(TimedEventQueue, AFullQueueRefusesFurtherEventsAndCountsThem) {
	BTimedEventQueue queue;
	// In reverse time order, the order most costly for a sorted array.
	for (int32 i = 0; i < Q::kMaxEvents; i++) {
		// The times run from kMaxEvents down to 1, so the event added last comes first in the
		// queue and the one with `data` 0 comes last.
		ASSERT_EQ(queue.AddEvent(event_at(Q::kMaxEvents - i, Q::B_TIMER, i)),
		          B_OK);
	}
	EXPECT_EQ(queue.EventCount(), Q::kMaxEvents);

	BBufferGroup group(64, 1);
	BBuffer* buffer = group.RequestBuffer(0);
	ASSERT_NE(buffer, nullptr);
	// The count of refusals is not the queue's own, so only its growth is compared.
	const int64 refused = kit_refused_event_count();
	// Time 0 is before everything queued. Had the queue made room for it, the first time below
	// would be 0 and not 1.
	EXPECT_EQ(queue.AddEvent(event_at(0, Q::B_TIMER, -1)), B_NO_MEMORY);
	EXPECT_EQ(queue.AddEvent(media_timed_event(0, Q::B_HANDLE_BUFFER, buffer,
	                                           Q::B_RECYCLE_BUFFER)),
	          B_NO_MEMORY);
	EXPECT_EQ(kit_refused_event_count(), refused + 2);
	// A refused event's buffer is still the caller's.
	EXPECT_EQ(group.CountFreeBuffers(), 0);
	EXPECT_EQ(queue.EventCount(), Q::kMaxEvents);
	EXPECT_EQ(queue.FirstEventTime(), 1);
	EXPECT_EQ(queue.FirstEvent()->data, Q::kMaxEvents - 1);
	EXPECT_EQ(queue.LastEvent()->data, 0);

	// One event out makes room for just one. The same buffer is now accepted and belongs to the
	// queue, whose flush then recycles it.
	ASSERT_EQ(queue.RemoveFirstEvent(), B_OK);
	EXPECT_EQ(queue.AddEvent(media_timed_event(0, Q::B_HANDLE_BUFFER, buffer,
	                                           Q::B_RECYCLE_BUFFER)),
	          B_OK);
	EXPECT_EQ(queue.FirstEvent()->pointer, buffer);
	queue.FlushEvents(0, Q::B_ALWAYS);
	EXPECT_EQ(group.CountFreeBuffers(), 1);
	EXPECT_FALSE(queue.HasEvents());
}

TEST(TimedEventQueue, EventsAddedInAnyOrderComeOutInTimeOrder) {
	// Times from a fixed scramble, many of them equal.
	BTimedEventQueue queue;
	std::vector<std::pair<bigtime_t, int32>> expected;
	// A fixed start gives the same times on every run. The product wraps around at 32 bits, which
	// is well defined for unsigned numbers.
	uint32 state = 12345;
	for (int32 i = 0; i < 2000; i++) {
		state = state * 1103515245u + 12345u;
		// 2000 events share at most 300 times, so equal times are certain. The upper bits are used
		// because the low bits of such a generator repeat after a short while.
		const bigtime_t time = (state >> 16) % 300;
		ASSERT_EQ(queue.AddEvent(event_at(time, Q::B_TIMER, i)), B_OK);
		expected.emplace_back(time, i);
	}
	// Compares times only and is stable, so equal times stay in the order added, which is the
	// order the queue must keep.
	std::stable_sort(
	    expected.begin(), expected.end(),
	    [](const auto& a, const auto& b) { return a.first < b.first; });
	for (const auto& [time, data] : expected) {
		media_timed_event event;
		ASSERT_EQ(queue.RemoveFirstEvent(&event), B_OK);
		// ASSERT rather than EXPECT, so that one misplaced event does not produce a failure for
		// each event after it.
		ASSERT_EQ(event.event_time, time);
		ASSERT_EQ(event.data, data);
	}
	EXPECT_FALSE(queue.HasEvents());
}

TEST(TimedEventQueue, BuffersLeftInADestroyedQueueGoBackToTheirGroup) {
	BBufferGroup group(64, 1);
	BBuffer* buffer = group.RequestBuffer(0);
	ASSERT_NE(buffer, nullptr);
	{
		// The inner block destroys the queue while the group is still there to be asked for its
		// free buffers.
		BTimedEventQueue queue;
		queue.AddEvent(media_timed_event(10, Q::B_HANDLE_BUFFER, buffer,
		                                 Q::B_RECYCLE_BUFFER));
	}
	EXPECT_EQ(group.CountFreeBuffers(), 1);
}

TEST(TimedEventQueue, AnEventCopiesAtMost64BytesOfUserDataAndZeroesTheRest) {
	// Holds 1 to 100: no byte is zero, so copied bytes differ from zeroed ones, and each value
	// fits a signed char.
	char data[100];
	for (int i = 0; i < 100; i++)
		data[i] = static_cast<char>(i + 1);

	// Of the 100 bytes offered the first 64 are kept; the longer length is cut, not refused.
	media_timed_event all(1, Q::B_USER_EVENT, nullptr, 0, 0, 0, data, 100);
	EXPECT_EQ(memcmp(all.user_data, data, 64), 0);

	// Three bytes are copied, and the loop below checks that the other 61 are zero.
	media_timed_event some(1, Q::B_USER_EVENT, nullptr, 0, 7, 8, data, 3);
	EXPECT_EQ(memcmp(some.user_data, data, 3), 0);
	for (int i = 3; i < 64; i++)
		ASSERT_EQ(some.user_data[i], 0);
	EXPECT_EQ(some.data, 7);
	EXPECT_EQ(some.bigdata, 8);

	// The short constructor leaves each field it is not given at zero or null, so such an event
	// needs no cleanup.
	media_timed_event plain(5, Q::B_START);
	EXPECT_EQ(plain.event_time, 5);
	EXPECT_EQ(plain.type, Q::B_START);
	EXPECT_EQ(plain.pointer, nullptr);
	EXPECT_EQ(plain.cleanup, 0u);
	EXPECT_EQ(plain.data, 0);
	EXPECT_EQ(plain.bigdata, 0);
}

} // namespace

// HasEvents and EventCount read a count that every change stores as it lets
// the queue's lock go: after each kind of change, and inside a cleanup hook
// (which a flush calls with the lock let go), they say what the queue holds.
TEST(TimedEventQueue, HasEventsAndEventCountFollowEveryChange) {
	BTimedEventQueue queue;
	// Compares the stored count with the number of events a walk really meets. The label names the
	// step in a failure, since the check is made from several places.
	auto expect_counted = [&queue](const char* step) {
		SCOPED_TRACE(step);
		// Read before the walk that counts the events, which is itself a
		// call that may change the queue.
		const int32 counted = queue.EventCount();
		const bool has = queue.HasEvents();
		const size_t held = queued_data(queue).size();
		EXPECT_EQ(counted, static_cast<int32>(held));
		EXPECT_EQ(has, held != 0);
	};
	expect_counted("empty");
	for (int32 i = 0; i < 6; i++)
		queue.AddEvent(event_at(10 * i, Q::B_TIMER, i));
	expect_counted("added");
	// Built anew from the same three values, which is enough for RemoveEvent to find the queued
	// one.
	const media_timed_event third = event_at(20, Q::B_TIMER, 2);
	ASSERT_EQ(queue.RemoveEvent(&third), B_OK);
	expect_counted("removed one");
	ASSERT_EQ(queue.RemoveFirstEvent(), B_OK);
	expect_counted("removed the first");
	// Events 1, 3, 4 and 5 are left at this point. The walk removes 3 and moves the others, so one
	// pass both shrinks and sorts the queue and three events remain.
	queue.DoForEach(
	    [](media_timed_event* event, void*) {
		    if (event->data == 3)
			    return Q::B_REMOVE_EVENT;
		    event->event_time += 100;
		    return Q::B_RESORT_QUEUE;
	    },
	    nullptr);
	expect_counted("walked");

	struct seen_in_hook {
		// The hook only records pairs of the stored count and the walked count; they are compared
		// after the flush.
		BTimedEventQueue* queue;
		std::vector<std::pair<int32, size_t>> counts;
	} seen = {&queue, {}};
	queue.SetCleanupHook(
	    [](const media_timed_event*, void* context) {
		    auto* self = static_cast<seen_in_hook*>(context);
		    // Read before the walk, as in expect_counted. The walk itself needs the queue's lock,
		    // so it also shows that the hook is called without it.
		    const int32 counted = self->queue->EventCount();
		    self->counts.emplace_back(counted,
		                              queued_data(*self->queue).size());
	    },
	    &seen);
	// B_USER_CLEANUP is what makes the flush call the hook. The three timers still queued have no
	// cleanup, so exactly two calls are expected.
	queue.AddEvent(media_timed_event(0, Q::B_USER_EVENT, nullptr,
	                                 Q::B_USER_CLEANUP, 7, 0, nullptr));
	queue.AddEvent(media_timed_event(1, Q::B_USER_EVENT, nullptr,
	                                 Q::B_USER_CLEANUP, 8, 0, nullptr));
	EXPECT_EQ(queue.FlushEvents(0, Q::B_ALWAYS), B_OK);
	ASSERT_EQ(seen.counts.size(), 2u);
	// How far the flush has got at each call is left open; the two counts need only agree.
	for (const auto& [counted, held] : seen.counts)
		EXPECT_EQ(counted, static_cast<int32>(held));
	expect_counted("flushed");
}
