// The nodes the benchmark builds its graphs from: a source that streams
// numbered buffers (pulled one at a time offline, or sent on a clock in real
// time), a sink that checks, counts and time-stamps what reaches it, and a
// Velmor node that times its own BufferReceived.
//
// Each node runs its hooks on its own control thread once registered. The
// benchmark's main thread sets a stream up before it starts the source and
// reads the figures once the stream record says the stream is over; the
// ports in between order those accesses. Nothing on the path of a buffer
// allocates: every table is sized before the stream starts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "BufferConsumer.h"
#include "BufferGroup.h"
#include "BufferProducer.h"
#include "MediaEventLooper.h"
#include "OfflineWindow.h"
#include "SimpleProducer.h"
#include "Velmor.h"

// Nanoseconds of the monotonic clock that system_time() counts.
int64_t bench_now_ns();

// The buffers of the group a BenchSink hands its producer for buffers of
// `size` bytes: as many as the host's checking sinks ask for (a few dozen,
// within 1 MiB, at least 2).
int32 bench_sink_group_buffers(size_t size);

// What the source, the sinks and the benchmark share about one stream.
// Made by the benchmark's thread before the stream, read by it after.
class stream_record {
public:
	// `count` buffers of `size` bytes go to `sinks` sinks.
	stream_record(int32 count, size_t size, int32 sinks);

	int32 Count() const { return fCount; }
	size_t Size() const { return fSize; }

	// The source's clock reading just before it sent buffer `index`.
	void StampSend(int32 index) {
		fSendNs[index].store(bench_now_ns(), std::memory_order_relaxed);
	}
	int64_t SendNs(int32 index) const {
		return fSendNs[index].load(std::memory_order_relaxed);
	}

	// Buffers at which the source reads the process's allocation counter,
	// and what it read there.
	void SetAllocationWindow(int32 from, int32 to);
	int32 AllocationFrom() const { return fAllocationFrom; }
	int32 AllocationTo() const { return fAllocationTo; }
	void RecordAllocations(int32 index, int64_t count);
	int64_t AllocationsAt(int32 index) const;

	// Called by a sink that has received every buffer, and by the source
	// once it sent the last one (or gave up).
	void SinkDone();
	void SourceDone(bool failed);
	// Waits until the source and every sink are done, or `timeoutUs` passed.
	// True when they all are.
	bool WaitDone(int64_t timeoutUs);
	bool SourceFailed();

private:
	int32 fCount;
	size_t fSize;
	int32 fSinks;
	std::unique_ptr<std::atomic<int64_t>[]> fSendNs;
	int32 fAllocationFrom = -1;
	int32 fAllocationTo = -1;
	std::atomic<int64_t> fAllocationsFrom{0};
	std::atomic<int64_t> fAllocationsTo{0};

	std::mutex fLock;
	std::condition_variable fChanged;
	int32 fSinksDone = 0;
	bool fSourceDone = false;
	bool fSourceFailed = false;
};

// A producer with one output. Buffer i carries i in its first eight bytes
// and is `Size()` bytes long. Offline, it sends buffers 0 and 1 when
// started, one more than asked for, as the host's sources do, and each next
// one when its consumer asks for one; in real time, buffer i is due
// `lead` µs plus i periods after the start time, and is sent `lead` µs before
// it is due.
class BenchSource : public SimpleProducer {
public:
	BenchSource(const char* name, size_t bufferSize, int32 bufferCount);
	~BenchSource() override;

	// Before the node is started: the stream to send. Offline when `period`
	// is 0. The record must outlive the stream.
	void SetStream(stream_record* record, bigtime_t period, bigtime_t lead);

	// Hooks, on the control thread. None blocks, except that sending may
	// wait for a buffer of the source's own group to come back.
	status_t SetBufferGroup(const media_source& forSource,
	                        BBufferGroup* group) override;
	void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
	                        bigtime_t performanceTime) override;
	void AdditionalBufferRequested(const media_source& source,
	                               media_buffer_id previousBuffer,
	                               bigtime_t previousTime,
	                               const media_seek_tag* previousTag) override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent = false) override;

	// Late notices the source received; read after the stream.
	int32 CountLateNotices() const {
		return fLateNotices.load(std::memory_order_relaxed);
	}

private:
	enum {
		kSendEvent = BTimedEventQueue::B_USER_EVENT + 1,
	};

	void SendNext();
	void Finish(bool failed);

	BBufferGroup* fGroup;
	stream_record* fRecord;
	bigtime_t fPeriod;
	bigtime_t fLead;
	bigtime_t fStreamStart;
	int32 fNext;
	bool fStreaming;
	std::atomic<int32> fLateNotices{0};
};

// A consumer with one input that checks each buffer (its number comes next,
// its size is the stream's), notes when it arrived, and recycles it at once.
// With a group size, it hands its producer a group of
// bench_sink_group_buffers(size) buffers of that size when it is connected,
// as the host's sinks do.
class BenchSink : public BBufferConsumer, public BMediaEventLooper {
public:
	explicit BenchSink(const char* name, size_t groupBufferSize = 0);
	~BenchSink() override;

	// Before the stream starts. With `keepLatencies`, the time from the
	// source's send to this sink's BufferReceived is kept for each buffer.
	void SetStream(stream_record* record, bool keepLatencies);

	// Read once the stream record says the sink is done (or timed out).
	int32 CountReceived() const {
		return fReceived.load(std::memory_order_acquire);
	}
	int32 CountErrors() const {
		return fErrors.load(std::memory_order_relaxed);
	}
	int64_t LastArrivalNs() const {
		return fLastArrivalNs.load(std::memory_order_relaxed);
	}
	// Send-to-receive times in ns, by buffer number; -1 for a buffer that
	// did not arrive.
	const std::vector<int64_t>& Latencies() const { return fLatencies; }

	BMediaAddOn* AddOn(int32* internalID) const override;

	// Hooks, on the control thread; none blocks.
	status_t AcceptFormat(const media_destination& destination,
	                      media_format* format) override;
	status_t GetNextInput(int32* cookie, media_input* outInput) override;
	void DisposeInputCookie(int32 cookie) override;
	void BufferReceived(BBuffer* buffer) override;
	void ProducerDataStatus(const media_destination& forWhom, int32 status,
	                        bigtime_t atPerformanceTime) override;
	status_t GetLatencyFor(const media_destination& forWhom,
	                       bigtime_t* outLatency,
	                       media_node_id* outTimeSource) override;
	status_t Connected(const media_source& producer,
	                   const media_destination& where,
	                   const media_format& withFormat,
	                   media_input* outInput) override;
	void Disconnected(const media_source& producer,
	                  const media_destination& where) override;
	status_t FormatChanged(const media_source& producer,
	                       const media_destination& consumer, int32 changeTag,
	                       const media_format& format) override;
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent = false) override;

private:
	media_input fInput;
	size_t fGroupBufferSize;
	stream_record* fRecord;
	bool fKeepLatencies;
	int32 fExpected;
	std::vector<int64_t> fLatencies;
	std::atomic<int32> fReceived{0};
	std::atomic<int32> fErrors{0};
	std::atomic<int64_t> fLastArrivalNs{0};
};

// The Velmor node, timing each BufferReceived from its entry to its return
// (which comes after the last SendBuffer of the fan-out).
class TimedVelmor : public Velmor {
public:
	TimedVelmor();
	~TimedVelmor() override;

	// Before the stream: room for `count` times, all discarded.
	void StartTiming(int32 count);
	// After the stream: the times in ns, in the order of the buffers.
	std::vector<int64_t> Times() const;

	// Control thread.
	void BufferReceived(BBuffer* buffer) override;

private:
	std::vector<int64_t> fTimes;
	std::atomic<int32> fTimed{0};
};
