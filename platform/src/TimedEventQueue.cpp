// BTimedEventQueue: timed events kept in order of their time, events of equal
// time in the order they were added. The looper's control thread owns its
// queues; the recursive lock makes every call safe from other threads too,
// and lets a hook call back into the queue.
//
// The events live in one vector whose capacity is reserved up front, so that
// a queue that stays below that size allocates nothing when events come and
// go. Hooks are never called on an event that is still in the vector while
// the vector might change under them: a flush takes its events out first,
// and a walk hands its hook a copy that it writes back afterwards.

#include "TimedEventQueue.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "Buffer.h"

namespace {

// Events a queue holds before it has to grow.
constexpr size_t kReservedEvents = 256;

bool same_event(const media_timed_event& a, const media_timed_event& b) {
	return a.event_time == b.event_time && a.type == b.type &&
	       a.pointer == b.pointer && a.cleanup == b.cleanup &&
	       a.data == b.data && a.bigdata == b.bigdata &&
	       memcmp(a.user_data, b.user_data, sizeof(a.user_data)) == 0 &&
	       memcmp(a._reserved_, b._reserved_, sizeof(a._reserved_)) == 0;
}

bool needs_cleanup(const media_timed_event& event) {
	return event.cleanup == BTimedEventQueue::B_RECYCLE_BUFFER ||
	       event.cleanup >= BTimedEventQueue::B_USER_CLEANUP;
}

// A stable sort by event time that needs no memory of its own.
void sort_by_time(std::vector<media_timed_event>& events) {
	for (size_t i = 1; i < events.size(); i++) {
		if (events[i - 1].event_time <= events[i].event_time)
			continue;
		media_timed_event moved = events[i];
		size_t j = i;
		while (j > 0 && events[j - 1].event_time > moved.event_time) {
			events[j] = events[j - 1];
			j--;
		}
		events[j] = moved;
	}
}

} // namespace

media_timed_event::media_timed_event() {
	memset(static_cast<void*>(this), 0, sizeof(*this));
}

media_timed_event::media_timed_event(bigtime_t inTime, int32 inType)
    : media_timed_event() {
	event_time = inTime;
	type = inType;
}

media_timed_event::media_timed_event(bigtime_t inTime, int32 inType,
                                     void* inPointer, uint32 inCleanup)
    : media_timed_event(inTime, inType) {
	pointer = inPointer;
	cleanup = inCleanup;
}

media_timed_event::media_timed_event(bigtime_t inTime, int32 inType,
                                     void* inPointer, uint32 inCleanup,
                                     int32 inData, int64 inBigdata,
                                     const char* inUserData, size_t dataSize)
    : media_timed_event(inTime, inType, inPointer, inCleanup) {
	data = inData;
	bigdata = inBigdata;
	if (inUserData != nullptr)
		memcpy(user_data, inUserData, std::min(dataSize, sizeof(user_data)));
}

BTimedEventQueue::BTimedEventQueue()
    : fCleanupHook(nullptr), fCleanupContext(nullptr) {
	fEvents.reserve(kReservedEvents);
}

BTimedEventQueue::~BTimedEventQueue() {
	// Buffers still queued go back to their groups, so that none stays held
	// for ever. The cleanup hook is not called: its owner may be gone.
	for (const media_timed_event& event : fEvents) {
		if (event.cleanup == B_RECYCLE_BUFFER && event.pointer != nullptr)
			static_cast<BBuffer*>(event.pointer)->Recycle();
	}
}

status_t BTimedEventQueue::AddEvent(const media_timed_event& event) {
	if (event.type == B_NO_EVENT || event.type == B_ANY_EVENT)
		return B_BAD_VALUE;

	std::lock_guard<std::recursive_mutex> guard(fLock);
	// After every event of the same time or earlier.
	auto where =
	    std::upper_bound(fEvents.begin(), fEvents.end(), event.event_time,
	                     [](bigtime_t time, const media_timed_event& queued) {
		                     return time < queued.event_time;
	                     });
	try {
		fEvents.insert(where, event);
	} catch (const std::bad_alloc&) {
		return B_NO_MEMORY;
	}
	return B_OK;
}

status_t BTimedEventQueue::RemoveEvent(const media_timed_event* event) {
	if (event == nullptr)
		return B_ERROR;
	std::lock_guard<std::recursive_mutex> guard(fLock);
	for (auto it = fEvents.begin(); it != fEvents.end(); ++it) {
		if (same_event(*it, *event)) {
			fEvents.erase(it);
			return B_OK;
		}
	}
	return B_ERROR;
}

status_t BTimedEventQueue::RemoveFirstEvent(media_timed_event* outEvent) {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	if (fEvents.empty())
		return B_ERROR;
	if (outEvent != nullptr)
		*outEvent = fEvents.front();
	fEvents.erase(fEvents.begin());
	return B_OK;
}

bool BTimedEventQueue::HasEvents() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	return !fEvents.empty();
}

int32 BTimedEventQueue::EventCount() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	return static_cast<int32>(fEvents.size());
}

const media_timed_event* BTimedEventQueue::FirstEvent() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	return fEvents.empty() ? nullptr : &fEvents.front();
}

bigtime_t BTimedEventQueue::FirstEventTime() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	return fEvents.empty() ? B_INFINITE_TIMEOUT : fEvents.front().event_time;
}

const media_timed_event* BTimedEventQueue::LastEvent() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	return fEvents.empty() ? nullptr : &fEvents.back();
}

bigtime_t BTimedEventQueue::LastEventTime() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	return fEvents.empty() ? B_INFINITE_TIMEOUT : fEvents.back().event_time;
}

const media_timed_event*
BTimedEventQueue::FindFirstMatch(bigtime_t eventTime, time_direction direction,
                                 bool inclusive, int32 eventType) {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	for (const media_timed_event& event : fEvents) {
		if (Matches(event, eventTime, direction, inclusive, eventType))
			return &event;
	}
	return nullptr;
}

status_t BTimedEventQueue::DoForEach(for_each_hook hook, void* context,
                                     bigtime_t eventTime,
                                     time_direction direction, bool inclusive,
                                     int32 eventType) {
	if (hook == nullptr)
		return B_BAD_VALUE;

	std::lock_guard<std::recursive_mutex> guard(fLock);
	bool resort = false;
	size_t i = 0;
	while (i < fEvents.size()) {
		if (!Matches(fEvents[i], eventTime, direction, inclusive, eventType)) {
			i++;
			continue;
		}
		// The hook works on a copy, so that it may call back into the queue;
		// the copy goes back where the event is found afterwards.
		const media_timed_event before = fEvents[i];
		media_timed_event event = before;
		queue_action action = hook(&event, context);

		if (i >= fEvents.size() || !same_event(fEvents[i], before)) {
			auto found =
			    std::find_if(fEvents.begin(), fEvents.end(),
			                 [&before](const media_timed_event& queued) {
				                 return same_event(queued, before);
			                 });
			if (found == fEvents.end()) {
				// The hook removed the event itself.
				if (action == B_DONE)
					break;
				continue;
			}
			i = static_cast<size_t>(found - fEvents.begin());
		}

		if (event.event_time != before.event_time)
			resort = true;
		if (action == B_REMOVE_EVENT) {
			fEvents.erase(fEvents.begin() + static_cast<ptrdiff_t>(i));
		} else {
			fEvents[i] = event;
			i++;
		}
		if (action == B_RESORT_QUEUE)
			resort = true;
		if (action == B_DONE)
			break;
	}
	if (resort)
		sort_by_time(fEvents);
	return B_OK;
}

status_t BTimedEventQueue::FlushEvents(bigtime_t eventTime,
                                       time_direction direction, bool inclusive,
                                       int32 eventType) {
	std::unique_lock<std::recursive_mutex> guard(fLock);
	auto matches = [&](const media_timed_event& event) {
		return Matches(event, eventTime, direction, inclusive, eventType);
	};

	// The matching events leave the queue first; those that need cleaning
	// up are cleaned up once the queue is whole again and unlocked.
	size_t needing = std::count_if(
	    fEvents.begin(), fEvents.end(), [&](const media_timed_event& event) {
		    return matches(event) && needs_cleanup(event);
	    });
	std::vector<media_timed_event> flushed;
	try {
		flushed.reserve(needing);
	} catch (const std::bad_alloc&) {
		// No room to gather them: take them out one at a time instead.
		for (size_t n = 0; n < needing; n++) {
			auto found =
			    std::find_if(fEvents.begin(), fEvents.end(),
			                 [&](const media_timed_event& event) {
				                 return matches(event) && needs_cleanup(event);
			                 });
			if (found == fEvents.end())
				break;
			media_timed_event event = *found;
			fEvents.erase(found);
			guard.unlock();
			CleanUp(event);
			guard.lock();
		}
		needing = 0;
	}

	size_t kept = 0;
	for (size_t i = 0; i < fEvents.size(); i++) {
		const media_timed_event& event = fEvents[i];
		bool keep = !matches(event);
		if (!keep && needs_cleanup(event)) {
			// Beyond what was counted (added by a hook on the way out of
			// memory): it stays queued rather than go uncleaned.
			keep = flushed.size() == needing;
			if (!keep)
				flushed.push_back(event);
		}
		if (keep) {
			if (kept != i)
				fEvents[kept] = event;
			kept++;
		}
	}
	fEvents.erase(fEvents.begin() + static_cast<ptrdiff_t>(kept),
	              fEvents.end());
	guard.unlock();

	for (const media_timed_event& event : flushed)
		CleanUp(event);
	return B_OK;
}

void BTimedEventQueue::SetCleanupHook(cleanup_hook hook, void* context) {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	fCleanupHook = hook;
	fCleanupContext = context;
}

bool BTimedEventQueue::Matches(const media_timed_event& event,
                               bigtime_t eventTime, time_direction direction,
                               bool inclusive, int32 eventType) const {
	if (eventType != B_ANY_EVENT && event.type != eventType)
		return false;
	switch (direction) {
	case B_ALWAYS:
		return true;
	case B_BEFORE_TIME:
		return event.event_time < eventTime ||
		       (inclusive && event.event_time == eventTime);
	case B_AT_TIME:
		return event.event_time == eventTime;
	case B_AFTER_TIME:
		return event.event_time > eventTime ||
		       (inclusive && event.event_time == eventTime);
	}
	return false;
}

void BTimedEventQueue::CleanUp(const media_timed_event& event) {
	if (event.cleanup == B_RECYCLE_BUFFER) {
		if (event.pointer != nullptr)
			static_cast<BBuffer*>(event.pointer)->Recycle();
		return;
	}
	if (event.cleanup < B_USER_CLEANUP)
		return;
	cleanup_hook hook;
	void* context;
	{
		std::lock_guard<std::recursive_mutex> guard(fLock);
		hook = fCleanupHook;
		context = fCleanupContext;
	}
	if (hook != nullptr)
		hook(&event, context);
}
