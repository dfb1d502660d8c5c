// BMediaEventLooper: the node's control thread. The loop hands every event
// that is due to HandleEvent before it reads the next message, and otherwise
// waits for a message until the next event falls due. In B_OFFLINE run mode
// there is no clock to wait for, so every queued event is due at once.
#include "MediaEventLooper.h"

#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "Buffer.h"
#include "BufferProducer.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "wire/PortWatch.h"
#include "nodes/SchedulingMeter.h"
#include "TimeSource.h"

namespace {

// How long the loop sleeps at most while it waits for an event on a clock
// other than the system's: such a clock may be set forward at any moment.
constexpr bigtime_t kForeignClockPoll = 2000;
// The real-time priority (SCHED_FIFO) of a looper at B_REAL_TIME_PRIORITY;
// one less for each 10 below it. JACK's own threads run at 10 and above by
// default, and a device's thread must come before the threads it feeds.
constexpr int kFifoPriorityAtTop = 6;
// How often the loop tries again to send a data status kept for a full port.
constexpr bigtime_t kKeptStatusRetry = 1000;
// How often it tries again to tell a consumer whose port was full that its
// producer disconnected it: such a consumer stopped reading, and a notice
// that comes some milliseconds after it reads again is in time.
constexpr bigtime_t kKeptDisconnectionRetry = 20000;

// The node whose control loop runs on this thread.
thread_local BMediaNode* tControlThreadNode = nullptr;

} // namespace

BMediaNode* kit_control_thread_node() {
	return tControlThreadNode;
}

BMediaEventLooper::BMediaEventLooper(uint32 apiVersion)
    : BMediaNode("unnamed node"), fControlThreadID(-1), fRunning(false),
      fQuitting(false), fPriority(B_NORMAL_PRIORITY), fRunState(B_UNREGISTERED),
      fEventLatency(0), fBufferDuration(0),
      fMeter(new kit_scheduling_meter()), fRealTimeAsked(false),
      fRealTimeRefused(false), fRealTime(false), fWasRealTime(false),
      fControlPortBroken(false),
      fLoopStart(0), fOfflineTime(0), fApiVersion(apiVersion) {
	fEventQueue.SetCleanupHook(&BMediaEventLooper::CleanUpHook, this);
	fRealTimeQueue.SetCleanupHook(&BMediaEventLooper::CleanUpHook, this);
}

BMediaEventLooper::~BMediaEventLooper() {
	Quit();
	delete fMeter;
}

void BMediaEventLooper::NodeRegistered() {
	Run();
}

void BMediaEventLooper::Start(bigtime_t performanceTime) {
	fEventQueue.AddEvent(
	    media_timed_event(performanceTime, BTimedEventQueue::B_START));
}

void BMediaEventLooper::Stop(bigtime_t performanceTime, bool immediate) {
	if (immediate)
		performanceTime = TimeSource()->Now();
	fEventQueue.AddEvent(
	    media_timed_event(performanceTime, BTimedEventQueue::B_STOP));
}

void BMediaEventLooper::Seek(bigtime_t mediaTime, bigtime_t performanceTime) {
	media_timed_event event(performanceTime, BTimedEventQueue::B_SEEK);
	event.bigdata = mediaTime;
	fEventQueue.AddEvent(event);
}

void BMediaEventLooper::TimeWarp(bigtime_t atRealTime,
                                 bigtime_t toPerformanceTime) {
	media_timed_event event(atRealTime, BTimedEventQueue::B_WARP);
	event.bigdata = toPerformanceTime;
	fRealTimeQueue.AddEvent(event);
}

void BMediaEventLooper::SetRunMode(run_mode mode) {
	BMediaNode::SetRunMode(mode);
}

status_t BMediaEventLooper::AddTimer(bigtime_t atPerformanceTime,
                                     int32 cookie) {
	media_timed_event event(atPerformanceTime, BTimedEventQueue::B_TIMER);
	event.data = cookie;
	return fEventQueue.AddEvent(event);
}

void BMediaEventLooper::CleanUpEvent(const media_timed_event*) {}

bigtime_t BMediaEventLooper::OfflineTime() {
	return fOfflineTime.load(std::memory_order_relaxed);
}

thread_id BMediaEventLooper::ControlThread() {
	return fControlThreadID.load();
}

BTimedEventQueue* BMediaEventLooper::EventQueue() {
	return &fEventQueue;
}

BTimedEventQueue* BMediaEventLooper::RealTimeQueue() {
	return &fRealTimeQueue;
}

int32 BMediaEventLooper::Priority() const {
	return fPriority.load(std::memory_order_relaxed);
}

int32 BMediaEventLooper::RunState() const {
	return fRunState.load(std::memory_order_relaxed);
}

bigtime_t BMediaEventLooper::EventLatency() const {
	return fEventLatency.load(std::memory_order_relaxed);
}

bigtime_t BMediaEventLooper::BufferDuration() const {
	return fBufferDuration.load(std::memory_order_relaxed);
}

bigtime_t BMediaEventLooper::SchedulingLatency() const {
	return fMeter->Estimate();
}

void BMediaEventLooper::NoteSchedulingLatency(bigtime_t latency) {
	fMeter->Record(latency, system_time());
}

bool BMediaEventLooper::IsRealTimeScheduled() const {
	return fRealTime.load(std::memory_order_relaxed);
}

bool BMediaEventLooper::WasRealTimeScheduled() const {
	return fWasRealTime.load(std::memory_order_relaxed);
}

bool BMediaEventLooper::ControlPortBroken() const {
	return fControlPortBroken.load(std::memory_order_acquire);
}

void BMediaEventLooper::UpdateScheduling() {
	const int32 priority = Priority();
	const bool wanted =
	    RunMode() != B_OFFLINE && priority >= B_REAL_TIME_DISPLAY_PRIORITY;
	if (wanted == fRealTimeAsked || (wanted && fRealTimeRefused))
		return;
	fRealTimeAsked = wanted;
	sched_param param{};
	int policy = SCHED_OTHER;
	if (wanted) {
		policy = SCHED_FIFO;
		param.sched_priority = std::max(
		    kFifoPriorityAtTop - (B_REAL_TIME_PRIORITY - priority) / 10, 1);
	}
	if (pthread_setschedparam(pthread_self(), policy, &param) != 0) {
		// Not allowed (no privilege, no real-time budget): the thread goes
		// on as it was, and is not asked again.
		if (wanted) {
			fRealTimeRefused = true;
			fRealTimeAsked = false;
		}
		return;
	}
	kit_set_thread_realtime(wanted);
	fRealTime.store(wanted, std::memory_order_relaxed);
	if (wanted)
		fWasRealTime.store(true, std::memory_order_relaxed);
}

status_t BMediaEventLooper::SetPriority(int32 priority) {
	fPriority.store(std::clamp(priority, int32(5), int32(120)));
	return B_OK;
}

void BMediaEventLooper::SetRunState(run_state state) {
	fRunState.store(state);
}

void BMediaEventLooper::SetEventLatency(bigtime_t latency) {
	fEventLatency.store(std::max(latency, bigtime_t(0)));
}

void BMediaEventLooper::SetBufferDuration(bigtime_t duration) {
	fBufferDuration.store(std::max(duration, bigtime_t(0)));
}

void BMediaEventLooper::SetOfflineTime(bigtime_t offTime) {
	fOfflineTime.store(offTime);
}

void BMediaEventLooper::Run() {
	bool expected = false;
	if (!fRunning.compare_exchange_strong(expected, true))
		return;
	if (fQuitting.load())
		return;
	if (RunState() == B_UNREGISTERED)
		SetRunState(B_STOPPED);
	// Counted from here, so that a thread is counted as soon as Run returns.
	kit_thread_started();
	fControlThread = std::thread([this] {
		fControlThreadID.store(thread_id(syscall(SYS_gettid)));
		// Named after its node (as much of the name as the system keeps),
		// so that tools listing threads show which node each one runs.
		char threadName[16];
		snprintf(threadName, sizeof(threadName), "%s", Name());
		pthread_setname_np(pthread_self(), threadName);
		tControlThreadNode = this;
		ControlLoop();
		tControlThreadNode = nullptr;
		kit_thread_ended();
	});
}

void BMediaEventLooper::Quit() {
	if (fQuitting.exchange(true)) {
		if (fControlThread.joinable() &&
		    fControlThread.get_id() != std::this_thread::get_id())
			fControlThread.join();
		return;
	}
	SetRunState(B_QUITTING);
	if (fControlThread.joinable()) {
		if (fControlThread.get_id() == std::this_thread::get_id()) {
			// Asked from inside the loop: it ends after this message.
			return;
		}
		write_port_etc(ControlPort(), kit::kNodeQuit, nullptr, 0,
		               B_RELATIVE_TIMEOUT, 0);
		fControlThread.join();
	}
	// Buffers queued as events go back to their groups.
	fEventQueue.FlushEvents(0, BTimedEventQueue::B_ALWAYS);
	fRealTimeQueue.FlushEvents(0, BTimedEventQueue::B_ALWAYS);
	SetRunState(B_TERMINATED);
}

void BMediaEventLooper::DispatchEvent(const media_timed_event* event,
                                      bigtime_t lateness, bool realTimeEvent) {
	if (event->type == BTimedEventQueue::B_START)
		SetRunState(B_STARTED);
	else if (event->type == BTimedEventQueue::B_STOP)
		SetRunState(B_STOPPED);
	HandleEvent(event, lateness, realTimeEvent);
}

void BMediaEventLooper::CleanUpHook(const media_timed_event* event,
                                    void* context) {
	static_cast<BMediaEventLooper*>(context)->CleanUpEvent(event);
}

void BMediaEventLooper::ControlLoop() {
	alignas(8) char buffer[B_PORT_MAX_MESSAGE_SIZE];
	const kit_access access;
	fLoopStart = system_time();

	while (!fQuitting.load(std::memory_order_acquire)) {
		UpdateScheduling();
		// Every due event first, real-time ones before performance-time ones.
		bigtime_t waitUntil = B_INFINITE_TIMEOUT;
		for (;;) {
			// With both queues empty, as they are between buffers offline,
			// the loop goes straight to the port: no clock to read.
			const bool realTimeQueued = fRealTimeQueue.HasEvents();
			if (!realTimeQueued && !fEventQueue.HasEvents())
				break;
			const bool offline = RunMode() == B_OFFLINE;
			const bigtime_t now = system_time();
			media_timed_event event;
			bool realTime = false;
			bigtime_t dueAt = 0;
			if (realTimeQueued) {
				dueAt = fRealTimeQueue.FirstEventTime();
				if (offline || dueAt <= now) {
					fRealTimeQueue.RemoveFirstEvent(&event);
					realTime = true;
				} else {
					waitUntil = std::min(waitUntil, dueAt);
				}
			}
			if (!realTime && fEventQueue.HasEvents()) {
				BTimeSource* timeSource = TimeSource();
				dueAt = timeSource->RealTimeFor(
				    fEventQueue.FirstEventTime(),
				    kit_add_saturated(EventLatency(), SchedulingLatency()));
				if (offline || dueAt <= now) {
					fEventQueue.RemoveFirstEvent(&event);
				} else {
					if (timeSource != BTimeSource::System())
						dueAt = std::min(
						    dueAt, kit_add_saturated(now, kForeignClockPoll));
					waitUntil = std::min(waitUntil, dueAt);
					break;
				}
			} else if (!realTime) {
				break;
			}
			const bigtime_t lateness =
			    offline ? 0
			            : std::max(kit_subtract_saturated(now, dueAt),
			                       bigtime_t(0));
			DispatchEvent(&event, lateness, realTime);
			waitUntil = B_INFINITE_TIMEOUT;
			if (fQuitting.load(std::memory_order_acquire))
				return;
		}

		// Data statuses that found their consumer's port full go out as
		// soon as there is room.
		BBufferProducer* producer = fProducerThis;
		if (producer != nullptr && producer->HasKeptDataStatus()) {
			producer->SendKeptDataStatus(nullptr, false);
			if (producer->HasKeptDataStatus())
				waitUntil = std::min(
				    waitUntil,
				    kit_add_saturated(system_time(), kKeptStatusRetry));
		}
		if (producer != nullptr && producer->HasKeptDisconnection()) {
			producer->SendKeptDisconnections();
			if (producer->HasKeptDisconnection())
				waitUntil = std::min(
				    waitUntil,
				    kit_add_saturated(system_time(), kKeptDisconnectionRetry));
		}

		int32 code = 0;
		ssize_t size;
		if (waitUntil == B_INFINITE_TIMEOUT) {
			size = read_port_etc(ControlPort(), &code, buffer, sizeof(buffer),
			                     0, B_INFINITE_TIMEOUT);
		} else {
			size = read_port_etc(ControlPort(), &code, buffer, sizeof(buffer),
			                     B_ABSOLUTE_TIMEOUT, waitUntil);
		}
		if (size == B_TIMED_OUT && waitUntil != B_INFINITE_TIMEOUT) {
			// How long after its deadline the wait gave the thread back.
			const bigtime_t now = system_time();
			fMeter->Record(now - waitUntil, now);
		}
		if (size == B_TIMED_OUT || size == B_WOULD_BLOCK ||
		    size == B_INTERRUPTED)
			continue;
		if (code == kit::kConsumerBufferReceived &&
		    size_t(size) == sizeof(kit::buffer_message)) {
			// How long the buffer waited for the thread to read it. A stamp
			// from before the loop began, or none, says nothing of that.
			kit::buffer_message message;
			memcpy(&message, buffer, sizeof(message));
			if (message.sent_at >= fLoopStart) {
				const bigtime_t now = system_time();
				fMeter->Record(now - message.sent_at, now);
			}
		}
		if (size < 0) {
			if (size == B_BAD_PORT_ID && kit_port_broken(ControlPort())) {
				// Nothing more can reach the node: the thread ends rather
				// than spin on the port, and says so once.
				fControlPortBroken.store(true, std::memory_order_release);
				fprintf(stderr,
				        "mediakit: node \"%s\": its control port %" PRId32
				        " is damaged; the node stops\n",
				        Name(), ControlPort());
			} else if (size != B_BAD_PORT_ID) {
				fprintf(stderr, "mediakit: node \"%s\": reading its port: %s\n",
				        Name(), strerror_kit(status_t(size)));
			}
			return;
		}
		if (code == kit::kNodeQuit && fQuitting.load())
			return;
		DispatchMessage(access, code, buffer, size_t(size));
	}
}
