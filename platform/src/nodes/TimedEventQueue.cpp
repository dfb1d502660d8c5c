// BTimedEventQueue: timed events kept in order of their time, events of equal
// time in the order they were added. The looper's control thread owns its
// queues; the recursive lock makes every call safe from other threads too,
// and lets a hook call back into the queue. HasEvents and EventCount, which
// a looper asks before every message, read a count that changes store
// under the lock instead of taking it.
//
// The events live in a balanced tree ordered by (time, order added), so that
// adding or taking one costs O(log n) whatever the order of their times. The
// tree's nodes come from a pool of the queue's own: once the queue has held
// a number of events, it allocates nothing while no more than that come and
// go, and it is made ready for kReservedEvents up front. It holds at most
// kMaxEvents. Hooks are never called with the lock held on an event that is
// still in the tree: a flush takes each event out before cleaning it up, and
// a walk hands its hook a copy that it writes back afterwards.

#include "TimedEventQueue.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <memory_resource>
#include <new>
#include <set>
#include <vector>

#include "Buffer.h"
#include "KitStats.h"

namespace {

// Events a queue holds before its pool has to grow.
constexpr size_t kReservedEvents = 256;

std::atomic<int64> sRefusedEvents{0};

struct queued_event {
	// Which was added first, among events of the same time.
	uint64 order;
	// Only a walk writes it in place, and only when its time stays.
	mutable media_timed_event event;
};

struct event_key {
	bigtime_t time;
	uint64 order;
};

// Orders events by (time, order added); also compares with a plain time
// (every event of that time) and with a key.
struct by_time {
	using is_transparent = void;

	static bool less(bigtime_t ta, uint64 oa, bigtime_t tb, uint64 ob) {
		return ta < tb || (ta == tb && oa < ob);
	}
	bool operator()(const queued_event& a, const queued_event& b) const {
		return less(a.event.event_time, a.order, b.event.event_time, b.order);
	}
	bool operator()(const queued_event& a, const event_key& b) const {
		return less(a.event.event_time, a.order, b.time, b.order);
	}
	bool operator()(const event_key& a, const queued_event& b) const {
		return less(a.time, a.order, b.event.event_time, b.order);
	}
	bool operator()(const queued_event& a, bigtime_t b) const {
		return a.event.event_time < b;
	}
	bool operator()(bigtime_t a, const queued_event& b) const {
		return a < b.event.event_time;
	}
};

event_key key_of(const queued_event& queued) {
	return event_key{queued.event.event_time, queued.order};
}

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

} // namespace

struct timed_event_store {
	using tree = std::pmr::set<queued_event, by_time>;

	timed_event_store() : events(&pool) {
		// Nodes made now and given back stay in the pool for later events.
		for (size_t i = 0; i < kReservedEvents; i++)
			events.insert(queued_event{i, media_timed_event()});
		events.clear();
	}

	// Where events that may match a walk or flush begin.
	tree::iterator FirstCandidate(bigtime_t time,
	                              BTimedEventQueue::time_direction direction) {
		if (direction == BTimedEventQueue::B_AT_TIME ||
		    direction == BTimedEventQueue::B_AFTER_TIME)
			return events.lower_bound(time);
		return events.begin();
	}

	// Whether no event from `at` on can match a walk or flush.
	bool PastCandidates(tree::iterator at, bigtime_t time,
	                    BTimedEventQueue::time_direction direction) {
		if (at == events.end())
			return true;
		return (direction == BTimedEventQueue::B_AT_TIME ||
		        direction == BTimedEventQueue::B_BEFORE_TIME) &&
		       at->event.event_time > time;
	}

	// Declared first: the tree gives its nodes back to the pool.
	std::pmr::unsynchronized_pool_resource pool;
	tree events;
	uint64 next_order = 0;
};

namespace {

// The queue's lock, held by a call that may change the queue. Whenever it
// lets the lock go, it first stores how many events are queued: HasEvents
// and EventCount read that count without the lock, so that a looper that
// asks before every message whether an event is due takes no lock for it.
class change_guard {
public:
	change_guard(std::recursive_mutex& lock, const timed_event_store& store,
	             std::atomic<int32>& count)
	    : fLock(lock), fStore(store), fCount(count) {
		fLock.lock();
	}
	~change_guard() { unlock(); }
	change_guard(const change_guard&) = delete;
	change_guard& operator=(const change_guard&) = delete;

	void lock() {
		fLock.lock();
		fHeld = true;
	}
	void unlock() {
		if (!fHeld)
			return;
		fCount.store(static_cast<int32>(fStore.events.size()),
		             std::memory_order_release);
		fHeld = false;
		fLock.unlock();
	}

private:
	std::recursive_mutex& fLock;
	const timed_event_store& fStore;
	std::atomic<int32>& fCount;
	bool fHeld = true;
};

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
    : fStore(new timed_event_store), fCleanupHook(nullptr),
      fCleanupContext(nullptr) {}

BTimedEventQueue::~BTimedEventQueue() {
	// Buffers still queued go back to their groups, so that none stays held
	// for ever. The cleanup hook is not called: its owner may be gone.
	for (const queued_event& queued : fStore->events) {
		const media_timed_event& event = queued.event;
		if (event.cleanup == B_RECYCLE_BUFFER && event.pointer != nullptr)
			static_cast<BBuffer*>(event.pointer)->Recycle();
	}
	delete fStore;
}

status_t BTimedEventQueue::AddEvent(const media_timed_event& event) {
	if (event.type == B_NO_EVENT || event.type == B_ANY_EVENT)
		return B_BAD_VALUE;

	change_guard guard(fLock, *fStore, fCount);
	if (fStore->events.size() >= static_cast<size_t>(kMaxEvents)) {
		sRefusedEvents.fetch_add(1, std::memory_order_relaxed);
		return B_NO_MEMORY;
	}
	try {
		// After every event of the same time: its order is the highest.
		fStore->events.insert(fStore->events.end(),
		                      queued_event{fStore->next_order++, event});
	} catch (const std::bad_alloc&) {
		return B_NO_MEMORY;
	}
	return B_OK;
}

status_t BTimedEventQueue::RemoveEvent(const media_timed_event* event) {
	if (event == nullptr)
		return B_ERROR;
	change_guard guard(fLock, *fStore, fCount);
	auto& events = fStore->events;
	auto [first, last] = events.equal_range(event->event_time);
	for (auto it = first; it != last; ++it) {
		if (same_event(it->event, *event)) {
			events.erase(it);
			return B_OK;
		}
	}
	return B_ERROR;
}

status_t BTimedEventQueue::RemoveFirstEvent(media_timed_event* outEvent) {
	change_guard guard(fLock, *fStore, fCount);
	auto& events = fStore->events;
	if (events.empty())
		return B_ERROR;
	if (outEvent != nullptr)
		*outEvent = events.begin()->event;
	events.erase(events.begin());
	return B_OK;
}

bool BTimedEventQueue::HasEvents() const {
	return fCount.load(std::memory_order_acquire) != 0;
}

int32 BTimedEventQueue::EventCount() const {
	return fCount.load(std::memory_order_acquire);
}

const media_timed_event* BTimedEventQueue::FirstEvent() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	const auto& events = fStore->events;
	return events.empty() ? nullptr : &events.begin()->event;
}

bigtime_t BTimedEventQueue::FirstEventTime() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	const auto& events = fStore->events;
	return events.empty() ? B_INFINITE_TIMEOUT
	                      : events.begin()->event.event_time;
}

const media_timed_event* BTimedEventQueue::LastEvent() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	const auto& events = fStore->events;
	return events.empty() ? nullptr : &std::prev(events.end())->event;
}

bigtime_t BTimedEventQueue::LastEventTime() const {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	const auto& events = fStore->events;
	return events.empty() ? B_INFINITE_TIMEOUT
	                      : std::prev(events.end())->event.event_time;
}

const media_timed_event*
BTimedEventQueue::FindFirstMatch(bigtime_t eventTime, time_direction direction,
                                 bool inclusive, int32 eventType) {
	std::lock_guard<std::recursive_mutex> guard(fLock);
	for (auto it = fStore->FirstCandidate(eventTime, direction);
	     !fStore->PastCandidates(it, eventTime, direction); ++it) {
		if (Matches(it->event, eventTime, direction, inclusive, eventType))
			return &it->event;
	}
	return nullptr;
}

status_t BTimedEventQueue::DoForEach(for_each_hook hook, void* context,
                                     bigtime_t eventTime,
                                     time_direction direction, bool inclusive,
                                     int32 eventType) {
	if (hook == nullptr)
		return B_BAD_VALUE;

	change_guard guard(fLock, *fStore, fCount);
	auto& events = fStore->events;
	// Events the hook gave a new time, put back in place once the walk is
	// over, so that the walk meets each event once.
	std::vector<queued_event> retimed;
	auto it = fStore->FirstCandidate(eventTime, direction);
	while (!fStore->PastCandidates(it, eventTime, direction)) {
		if (!Matches(it->event, eventTime, direction, inclusive, eventType)) {
			++it;
			continue;
		}
		// The hook works on a copy, so that it may call back into the queue;
		// the event is found again by its key afterwards.
		const event_key key = key_of(*it);
		media_timed_event event = it->event;
		const queue_action action = hook(&event, context);

		auto found = events.find(key);
		if (found == events.end()) {
			// The hook removed the event itself.
			if (action == B_DONE)
				break;
			it = events.upper_bound(key);
			continue;
		}
		if (action == B_REMOVE_EVENT) {
			it = events.erase(found);
		} else if (event.event_time != key.time) {
			try {
				retimed.push_back(queued_event{key.order, event});
				it = events.erase(found);
			} catch (const std::bad_alloc&) {
				// No room to move it: it keeps its time.
				it = std::next(found);
			}
		} else {
			found->event = event;
			it = std::next(found);
		}
		if (action == B_DONE)
			break;
	}
	for (const queued_event& queued : retimed)
		events.insert(queued);
	return B_OK;
}

status_t BTimedEventQueue::FlushEvents(bigtime_t eventTime,
                                       time_direction direction, bool inclusive,
                                       int32 eventType) {
	change_guard guard(fLock, *fStore, fCount);
	auto& events = fStore->events;
	// Events that a cleanup hook adds meanwhile are not flushed by this call.
	const uint64 limit = fStore->next_order;
	auto it = fStore->FirstCandidate(eventTime, direction);
	while (!fStore->PastCandidates(it, eventTime, direction)) {
		if (it->order >= limit ||
		    !Matches(it->event, eventTime, direction, inclusive, eventType)) {
			++it;
			continue;
		}
		if (!needs_cleanup(it->event)) {
			it = events.erase(it);
			continue;
		}
		// Out of the queue before it is cleaned up, with the lock released:
		// the hook may use the queue, which then may change anywhere.
		const event_key key = key_of(*it);
		const media_timed_event event = it->event;
		events.erase(it);
		guard.unlock();
		CleanUp(event);
		guard.lock();
		it = events.upper_bound(key);
	}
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

int64 kit_refused_event_count() {
	return sRefusedEvents.load(std::memory_order_relaxed);
}
