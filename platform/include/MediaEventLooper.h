// A node with a control thread of its own. The thread reads the control
// port, hands each message to the kit's dispatch, and hands each timed event
// that falls due to HandleEvent. Every hook of the node runs on it.
#pragma once

#include <atomic>
#include <thread>

#include "MediaKitExport.h"
#include "MediaNode.h"
#include "TimedEventQueue.h"

class kit_scheduling_meter;

// A node's control thread and its two event queues; derive a node from it
// and from BBufferProducer or BBufferConsumer.
class MEDIAKIT_EXPORT BMediaEventLooper : public virtual BMediaNode {
public:
	// The looper's state, as RunState() gives it: set by start and stop events
	// and by Run() and Quit().
	enum run_state {
		B_IN_DISTRESS = -1,
		B_UNREGISTERED,
		B_STOPPED,
		B_STARTED,
		B_QUITTING,
		B_TERMINATED,
		B_USER_RUN_STATES = 0x4000,
	};

protected:
	// A looper whose control thread starts with Run(), normally from
	// NodeRegistered.
	explicit BMediaEventLooper(uint32 apiVersion = 0x500);
	// The node's last Release() stops the control thread before any
	// destructor runs, so no hook runs while members are torn down. A node
	// deleted in another way (one never registered, say) should call Quit()
	// first in its own destructor; this destructor calls it again.
	~BMediaEventLooper() override;

	// The base starts the control thread (Run()).
	void NodeRegistered() override;
	// The base adds a B_START event at `performanceTime`.
	void Start(bigtime_t performanceTime) override;
	// The base adds a B_STOP event at `performanceTime`, or due at once when
	// `immediate`.
	void Stop(bigtime_t performanceTime, bool immediate) override;
	// The base adds a B_SEEK event at `performanceTime`, with `mediaTime` in
	// its bigdata.
	void Seek(bigtime_t mediaTime, bigtime_t performanceTime) override;
	// The base adds a B_WARP event to the real-time queue at `atRealTime`, with
	// `toPerformanceTime` in its bigdata.
	void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime) override;
	void SetRunMode(run_mode mode) override;
	// Adds a B_TIMER event at `atPerformanceTime` with `cookie` in its data;
	// HandleEvent gets it when it falls due. B_OK.
	virtual status_t AddTimer(bigtime_t atPerformanceTime, int32 cookie);

	// Runs on the control thread when an event falls due. `lateness` is how
	// long after its due time the event is handled.
	virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                         bool realTimeEvent = false) = 0;
	// Called for events flushed with B_USER_CLEANUP.
	virtual void CleanUpEvent(const media_timed_event* event);
	// The performance time the node has reached in offline mode, as
	// SetOfflineTime last set it.
	virtual bigtime_t OfflineTime();
	// The loop itself; see the file comment.
	virtual void ControlLoop();

	// The control thread's id, once it runs.
	thread_id ControlThread();
	// The queue of events in performance time: start, stop, seek, timers,
	// buffers, the node's own.
	BTimedEventQueue* EventQueue();
	// The queue of events in real time, such as B_WARP; handled before the
	// other when both are due.
	BTimedEventQueue* RealTimeQueue();

	// The priority SetPriority recorded.
	int32 Priority() const;
	// The looper's run_state.
	int32 RunState() const;
	// How long before its time an event is handled, in µs; the producer's base
	// GetLatency reports it.
	bigtime_t EventLatency() const;
	// The duration of one buffer, in µs, as SetBufferDuration set it.
	bigtime_t BufferDuration() const;
	// Control thread: counts one wake-up of the thread that the kit does not
	// see, `latency` µs late (a device's callback that woke it, say), in
	// SchedulingLatency().
	void NoteSchedulingLatency(bigtime_t latency);

	// Records the priority (clamped to 5 .. 120). A looper of a real-time
	// priority (B_REAL_TIME_DISPLAY_PRIORITY and above) whose run mode is not
	// B_OFFLINE runs its control thread under the system's real-time
	// scheduling (SCHED_FIFO, below JACK's threads) where the system allows
	// it, and under the normal scheduling where it does not or once it runs
	// offline again.
	status_t SetPriority(int32 priority);
public:
	// How late the control thread runs, in µs, as the kit measures it: a
	// high percentile (all but one in a thousand) of the time from a buffer
	// written to the node's port to the thread reading it, and from a timed
	// wait's end to the thread running, over the last one or two thousand of
	// them. 250 before the thread has seen a few; never more than 20000.
	bigtime_t SchedulingLatency() const;
	// Whether the control thread runs under real-time scheduling now, as
	// SetPriority describes; any thread.
	bool IsRealTimeScheduled() const;
	// Whether it ever did since the looper was made.
	bool WasRealTimeScheduled() const;
	// Whether the control thread ended because the node's own control port
	// broke under it (its ring made no sense): the node no longer answers
	// anything. Any thread.
	bool ControlPortBroken() const;

protected:
	// Sets the run state, for a node with states of its own (B_USER_RUN_STATES
	// and above).
	void SetRunState(run_state state);
	// Sets the event latency (at least 0).
	void SetEventLatency(bigtime_t latency);
	// Sets the buffer duration (at least 0).
	void SetBufferDuration(bigtime_t duration);
	// Records the performance time reached in offline mode.
	void SetOfflineTime(bigtime_t offTime);

	// Starts the control thread; a second call does nothing.
	void Run();
	// Stops the control thread and returns once it has ended. Called on the
	// control thread itself it only asks the loop to end. Buffers still
	// queued in the port or in the event queues are recycled.
	void Quit();

	// Sets the run state for start and stop events, then calls HandleEvent.
	void DispatchEvent(const media_timed_event* event, bigtime_t lateness,
	                   bool realTimeEvent);

private:
	// The producer's base GetLatency reads the looper's latencies.
	friend class BBufferProducer;
	// The node's last Release() stops the control thread (Quit()).
	friend class BMediaNode;

	static void CleanUpHook(const media_timed_event* event, void* context);
	// Control thread: real-time scheduling on or off, as the run mode and
	// priority ask.
	void UpdateScheduling();

	BTimedEventQueue fEventQueue;
	BTimedEventQueue fRealTimeQueue;
	std::thread fControlThread;
	std::atomic<thread_id> fControlThreadID;
	std::atomic<bool> fRunning;
	std::atomic<bool> fQuitting;
	std::atomic<int32> fPriority;
	std::atomic<int32> fRunState;
	std::atomic<bigtime_t> fEventLatency;
	std::atomic<bigtime_t> fBufferDuration;
	kit_scheduling_meter* fMeter;
	// Control thread: whether it asked for real-time scheduling, and
	// whether the system refused it once (it is not asked again).
	bool fRealTimeAsked;
	bool fRealTimeRefused;
	std::atomic<bool> fRealTime;
	std::atomic<bool> fWasRealTime;
	std::atomic<bool> fControlPortBroken;
	// When the control loop began: messages stamped before it waited for
	// the thread to exist, which says nothing of its scheduling.
	bigtime_t fLoopStart;
	std::atomic<bigtime_t> fOfflineTime;
	uint32 fApiVersion;
};
