// A node with a control thread of its own. The thread reads the control
// port, hands each message to the kit's dispatch, and hands each timed event
// that falls due to HandleEvent. Every hook of the node runs on it.
#pragma once

#include <atomic>
#include <thread>

#include "MediaKitExport.h"
#include "MediaNode.h"
#include "TimedEventQueue.h"

class MEDIAKIT_EXPORT BMediaEventLooper : public virtual BMediaNode {
public:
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
	explicit BMediaEventLooper(uint32 apiVersion = 0x500);
	// A derived node must call Quit() first in its own destructor, so that
	// no hook runs while its members are torn down; this destructor calls it
	// again for safety.
	~BMediaEventLooper() override;

	// The base starts the control thread (Run()).
	void NodeRegistered() override;
	// The base adds a B_START event at `performanceTime`.
	void Start(bigtime_t performanceTime) override;
	// The base adds a B_STOP event at `performanceTime`, or due at once when
	// `immediate`.
	void Stop(bigtime_t performanceTime, bool immediate) override;
	void Seek(bigtime_t mediaTime, bigtime_t performanceTime) override;
	void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime) override;
	void SetRunMode(run_mode mode) override;
	virtual status_t AddTimer(bigtime_t atPerformanceTime, int32 cookie);

	// Runs on the control thread when an event falls due. `lateness` is how
	// long after its due time the event is handled.
	virtual void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                         bool realTimeEvent = false) = 0;
	// Called for events flushed with B_USER_CLEANUP.
	virtual void CleanUpEvent(const media_timed_event* event);
	virtual bigtime_t OfflineTime();
	// The loop itself; see the file comment.
	virtual void ControlLoop();

	thread_id ControlThread();
	BTimedEventQueue* EventQueue();
	BTimedEventQueue* RealTimeQueue();

	int32 Priority() const;
	int32 RunState() const;
	bigtime_t EventLatency() const;
	bigtime_t BufferDuration() const;
	bigtime_t SchedulingLatency() const;

	// Records the priority (clamped to 5 .. 120); the operating system's
	// scheduling of the thread is left as it is, since real-time scheduling
	// needs privileges and a busy real-time thread can starve a machine.
	status_t SetPriority(int32 priority);
	void SetRunState(run_state state);
	void SetEventLatency(bigtime_t latency);
	void SetBufferDuration(bigtime_t duration);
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

	static void CleanUpHook(const media_timed_event* event, void* context);
	void DrainPort();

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
	std::atomic<bigtime_t> fSchedulingLatency;
	std::atomic<bigtime_t> fOfflineTime;
	uint32 fApiVersion;
};
