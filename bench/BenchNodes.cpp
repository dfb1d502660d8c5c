// The benchmark's source, sink and timed Velmor node; see BenchNodes.h.
// Hooks run on each node's control thread; SetStream, StartTiming and the
// readers of figures on the benchmark's thread, before and after a stream.
#include "BenchNodes.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "AllocationCounter.h"
#include "Buffer.h"
#include "TimeSource.h"
#include "TimedEventQueue.h"

namespace {

// How long the source waits for a buffer of its own group to come back
// before it gives the stream up.
constexpr bigtime_t kSourceBufferTimeout = 10000000;

// The wildcard leaves the raw audio fields open, so neither the source nor the sinks narrow the
// format when a connection is negotiated.
media_format bench_format() {
	media_format format;
	format.type = B_MEDIA_RAW_AUDIO;
	format.u.raw_audio = media_raw_audio_format::wildcard;
	return format;
}

// `field` must have room for B_MEDIA_NAME_LENGTH bytes; a longer name is cut by one more so that
// the terminator fits.
void copy_name(char* field, const char* name) {
	size_t length = strnlen(name, B_MEDIA_NAME_LENGTH - 1);
	memcpy(field, name, length);
	field[length] = '\0';
}

} // namespace

int64_t bench_now_ns() {
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

int32 bench_sink_group_buffers(size_t size) {
	if (size == 0)
		return 0;
	// As many buffers as fit in 1 MiB, held between 2 and 64: 4096 bytes give 256, cut to 64;
	// 65536 give 16; anything above 512 KiB gives 1 or 0, raised to 2.
	return int32(std::clamp<size_t>((1 << 20) / size, 2, 64));
}

// #pragma mark - stream_record

stream_record::stream_record(int32 count, size_t size, int32 sinks)
    : fCount(count), fSize(size), fSinks(sinks),
      fSendNs(new std::atomic<int64_t>[count > 0 ? count : 1]) {
	for (int32 i = 0; i < count; i++)
		fSendNs[i].store(0, std::memory_order_relaxed);
}

void stream_record::SetAllocationWindow(int32 from, int32 to) {
	fAllocationFrom = from;
	fAllocationTo = to;
}

// Both tests run, so a window with equal ends gets the same count at each. The source calls this
// before it sends the buffer: a window from 10 to 110 covers the sends of buffers 10 to 109.
void stream_record::RecordAllocations(int32 index, int64_t count) {
	if (index == fAllocationFrom)
		fAllocationsFrom.store(count, std::memory_order_relaxed);
	if (index == fAllocationTo)
		fAllocationsTo.store(count, std::memory_order_relaxed);
}

int64_t stream_record::AllocationsAt(int32 index) const {
	if (index == fAllocationFrom)
		return fAllocationsFrom.load(std::memory_order_relaxed);
	if (index == fAllocationTo)
		return fAllocationsTo.load(std::memory_order_relaxed);
	return 0;
}

void stream_record::SinkDone() {
	{
		// The change is made under the lock so that WaitDone cannot miss it between testing its
		// condition and going to sleep. Calls are counted, not callers, so a sink reports once per
		// stream.
		std::lock_guard<std::mutex> guard(fLock);
		fSinksDone++;
	}
	fChanged.notify_all();
}

void stream_record::SourceDone(bool failed) {
	{
		std::lock_guard<std::mutex> guard(fLock);
		fSourceDone = true;
		fSourceFailed = failed;
	}
	fChanged.notify_all();
}

bool stream_record::WaitDone(int64_t timeoutUs) {
	std::unique_lock<std::mutex> guard(fLock);
	return fChanged.wait_for(
	    guard, std::chrono::microseconds(timeoutUs), [this] {
		    // A failed source ends the wait without the sinks, as the last buffer may never reach
		    // them. The result is then true too, and SourceFailed() tells the cases apart; it is
		    // false only when the time ran out first.
		    return fSourceDone && (fSinksDone >= fSinks || fSourceFailed);
	    });
}

bool stream_record::SourceFailed() {
	std::lock_guard<std::mutex> guard(fLock);
	return fSourceFailed;
}

// #pragma mark - BenchSource

BenchSource::BenchSource(const char* name, size_t bufferSize, int32 bufferCount)
    : BMediaNode(name), SimpleProducer(name, bench_format()),
      fGroup(new BBufferGroup(bufferSize, bufferCount)), fRecord(NULL),
      fPeriod(0), fLead(0), fStreamStart(0), fNext(0), fStreaming(false) {

	// Every byte is written once; a buffer then only gets its number.
	BBuffer* buffers[BBufferGroup::kMaxBuffersPerGroup];
	int32 count = std::min(bufferCount, BBufferGroup::kMaxBuffersPerGroup);
	if (fGroup->InitCheck() == B_OK &&
	    fGroup->GetBufferList(count, buffers) == B_OK) {
		for (int32 i = 0; i < count; i++) {
			unsigned char* data =
			    static_cast<unsigned char*>(buffers[i]->Data());
			// The pattern wraps at 256: byte 0 is 1, byte 1 is 8, byte 37 is 4 (260 - 256).
			// SendNext later overwrites just the first eight bytes.
			for (size_t j = 0; j < buffers[i]->Size(); j++)
				data[j] = static_cast<unsigned char>(j * 7 + 1);
		}
	}
}

BenchSource::~BenchSource() {
	// The control thread may be inside SendNext, using the group, so it has to stop before the
	// group is deleted.
	Quit();
	delete fGroup;
}

void BenchSource::SetStream(stream_record* record, bigtime_t period,
                            bigtime_t lead) {
	// These fields have no lock: the control thread reads them once the start event arrives, so
	// they must be set before that. The record is borrowed, not owned.
	fRecord = record;
	fPeriod = period;
	fLead = lead;
	fNext = 0;
	fStreaming = false;
}

status_t BenchSource::SetBufferGroup(const media_source& forSource,
                                     BBufferGroup* group) {
	// On this error the group is not deleted and stays with the caller.
	if (forSource != fOutput.source)
		return B_MEDIA_BAD_SOURCE;
	// The stream needs buffers it has filled itself: a handed group is
	// taken (it is ours to delete) and deleted again.
	if (group != fGroup)
		delete group;
	return B_OK;
}

void BenchSource::LateNoticeReceived(const media_source&, bigtime_t,
                                     bigtime_t) {
	fLateNotices.fetch_add(1, std::memory_order_relaxed);
}

void BenchSource::AdditionalBufferRequested(const media_source& source,
                                            media_buffer_id, bigtime_t,
                                            const media_seek_tag*) {
	// Only an offline stream is driven by requests; in real time the queued events set the pace.
	// One request sends one buffer, so the number under way stays what the start made it.
	if (source != fOutput.source || !fStreaming || fPeriod != 0)
		return;
	SendNext();
}

void BenchSource::HandleEvent(const media_timed_event* event, bigtime_t, bool) {
	switch (event->type) {
	case BTimedEventQueue::B_START:
		// A second start during a stream is dropped, otherwise the numbering would begin again at
		// 0 in the middle of it.
		if (fStreaming || fRecord == NULL ||
		    fOutput.destination == media_destination::null)
			break;
		fStreaming = true;
		fNext = 0;
		// Offline the start time only numbers the buffers; in real time
		// the first buffer is due `lead` after the start, so that it can be
		// sent at once.
		fStreamStart = event->event_time + fLead;
		SendDataStatus(B_DATA_AVAILABLE, fOutput.destination,
		               event->event_time);
		if (fPeriod == 0) {
			// SendNext may end the stream inside this loop, hence the test of fStreaming: with one
			// buffer to send and two ahead, the second call finds nothing left and finishes.
			for (int32 i = offline_buffers_ahead(fRecord->Size());
			     i > 0 && fStreaming; i--)
				SendNext();
		} else {
			EventQueue()->AddEvent(
			    media_timed_event(fStreamStart - fLead, kSendEvent));
		}
		break;
	case BTimedEventQueue::B_STOP:
		// A stream given up on: nothing more is sent.
		fStreaming = false;
		// A send event left in the queue would fire after a restart and send a buffer out of turn.
		EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true,
		                          kSendEvent);
		break;
	case kSendEvent:
		SendNext();
		if (fStreaming) {
			// The time is computed from the stream's start, not from now, so a late send does not
			// delay those after it. With a start at 1000000, a lead of 5000 and a period of 10000,
			// buffer 1 is due at 1015000 and its event at 1010000.
			EventQueue()->AddEvent(media_timed_event(
			    fStreamStart + fNext * fPeriod - fLead, kSendEvent));
		}
		break;
	default:
		break;
	}
}

void BenchSource::SendNext() {
	if (!fStreaming)
		return;
	if (fNext >= fRecord->Count()) {
		// The request that follows the last buffer: the stream is over.
		Finish(false);
		return;
	}
	// This may hold up the control thread for the whole timeout, and no other hook of the node
	// runs meanwhile.
	BBuffer* buffer =
	    fGroup->RequestBuffer(fRecord->Size(), kSourceBufferTimeout);
	if (buffer == NULL) {
		fprintf(stderr, "velmor-bench: %s: no buffer came back in time\n",
		        Name());
		Finish(true);
		return;
	}
	const int32 index = fNext++;
	const int64_t number = index;
	// The number takes eight bytes, so the stream's buffers must be at least that large; the sink
	// reads it back the same way.
	memcpy(buffer->Data(), &number, sizeof(number));
	media_header* header = buffer->Header();
	header->type = B_MEDIA_RAW_AUDIO;
	header->size_used = static_cast<uint32>(fRecord->Size());
	header->time_source = TimeSource()->ID();
	header->start_time =
	    fPeriod == 0 ? bigtime_t(index) * 1000 : fStreamStart + index * fPeriod;

	// The counter is read before the send is stamped, which keeps the reading out of the measured
	// latency.
	if (index == fRecord->AllocationFrom() || index == fRecord->AllocationTo())
		fRecord->RecordAllocations(index, bench_allocation_count());
	// The stamp must come before the send: a sink on its own thread may receive the buffer, and
	// read the stamp, before SendBuffer returns.
	fRecord->StampSend(index);
	if (SendBuffer(buffer, fOutput.destination) != B_OK) {
		// After a failed send the buffer is still the source's and has to go back to its group;
		// after a good one it must not be touched here.
		buffer->Recycle();
		fprintf(stderr, "velmor-bench: %s: a send failed\n", Name());
		Finish(true);
		return;
	}
	// In real time nobody asks for more: the stream ends with the last send.
	if (fPeriod != 0 && fNext >= fRecord->Count())
		Finish(false);
}

void BenchSource::Finish(bool failed) {
	fStreaming = false;
	EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS, true, kSendEvent);
	SendDataStatus(B_PRODUCER_STOPPED, fOutput.destination,
	               TimeSource()->Now());
	// This comes last because it can wake the benchmark's thread, which may then be done with the
	// record.
	fRecord->SourceDone(failed);
}

// #pragma mark - BenchSink

BenchSink::BenchSink(const char* name, size_t groupBufferSize)
    : BMediaNode(name), BBufferConsumer(B_MEDIA_RAW_AUDIO), BMediaEventLooper(),
      fGroupBufferSize(groupBufferSize), fRecord(NULL), fKeepLatencies(false),
      fExpected(0) {
	fInput.node = Node();
	// A null source marks the input as free; Connected tests for it and Disconnected restores it.
	fInput.source = media_source::null;
	fInput.destination = media_destination(ControlPort(), 0);
	fInput.format = bench_format();
	copy_name(fInput.name, name);
}

BenchSink::~BenchSink() {
	Quit();
}

void BenchSink::SetStream(stream_record* record, bool keepLatencies) {
	fRecord = record;
	fKeepLatencies = keepLatencies;
	fExpected = 0;
	fReceived.store(0, std::memory_order_relaxed);
	fErrors.store(0, std::memory_order_relaxed);
	fLastArrivalNs.store(0, std::memory_order_relaxed);
	// The table gets its full size here so that BufferReceived need not allocate; -1 stays where
	// no valid buffer arrived.
	fLatencies.assign(keepLatencies ? record->Count() : 0, -1);
}

BMediaAddOn* BenchSink::AddOn(int32*) const {
	return NULL;
}

status_t BenchSink::AcceptFormat(const media_destination& destination,
                                 media_format* format) {
	if (destination != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	return format != NULL ? B_OK : B_BAD_VALUE;
}

status_t BenchSink::GetNextInput(int32* cookie, media_input* outInput) {
	if (cookie == NULL || outInput == NULL || *cookie != 0)
		return B_BAD_INDEX;
	*outInput = fInput;
	*cookie = 1;
	return B_OK;
}

void BenchSink::DisposeInputCookie(int32) {}

void BenchSink::BufferReceived(BBuffer* buffer) {
	const int64_t arrival = bench_now_ns();
	if (buffer == NULL)
		return;
	if (fRecord == NULL) {
		// Even an unwanted buffer goes back, or the producer's group would run short.
		buffer->Recycle();
		return;
	}

	// A buffer too short to hold a number keeps -1, which fails either order test below and counts
	// as an error.
	int64_t number = -1;
	if (buffer->SizeUsed() >= sizeof(number))
		memcpy(&number, buffer->Data(), sizeof(number));
	// Offline every buffer comes, in order. In real time a buffer may be
	// dropped as late, but never reordered or changed.
	const bool inOrder =
	    fKeepLatencies ? number >= fExpected : number == fExpected;
	// With 5 expected, number 7 passes when latencies are kept, and a later 6 is then an error;
	// without them 7 is itself an error and 5 stays expected. The upper bound also keeps the index
	// into fLatencies within the table.
	if (!inOrder || number >= fRecord->Count() ||
	    buffer->SizeUsed() != fRecord->Size()) {
		fErrors.fetch_add(1, std::memory_order_relaxed);
	} else {
		fExpected = static_cast<int32>(number) + 1;
		if (fKeepLatencies)
			fLatencies[number] = arrival - fRecord->SendNs(int32(number));
	}
	buffer->Recycle();

	fLastArrivalNs.store(arrival, std::memory_order_relaxed);
	// The release pairs with the acquire in CountReceived, so whoever sees this count also sees
	// the arrival time stored before it.
	fReceived.fetch_add(1, std::memory_order_release);
	// The last number ends this sink's part even if that buffer was counted as an error.
	if (number == fRecord->Count() - 1)
		fRecord->SinkDone();
}

void BenchSink::ProducerDataStatus(const media_destination&, int32, bigtime_t) {
}

status_t BenchSink::GetLatencyFor(const media_destination& forWhom,
                                  bigtime_t* outLatency,
                                  media_node_id* outTimeSource) {
	if (forWhom != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	*outLatency = 0;
	*outTimeSource = TimeSource()->ID();
	return B_OK;
}

status_t BenchSink::Connected(const media_source& producer,
                              const media_destination& where,
                              const media_format& withFormat,
                              media_input* outInput) {
	if (where != fInput.destination)
		return B_MEDIA_BAD_DESTINATION;
	if (fInput.source != media_source::null)
		return B_MEDIA_ALREADY_CONNECTED;
	fInput.source = producer;
	fInput.format = withFormat;
	*outInput = fInput;
	if (fGroupBufferSize > 0) {
		BBufferGroup* group = new BBufferGroup(
		    fGroupBufferSize, bench_sink_group_buffers(fGroupBufferSize));
		// The producer owns it once it took it.
		const status_t status =
		    group->InitCheck() == B_OK
		        ? SetOutputBuffersFor(producer, where, group)
		        : group->InitCheck();
		// After a timeout the producer may still take the group, so deleting it here could free it
		// twice. On other errors it is still the sink's.
		if (status != B_OK && status != B_TIMED_OUT)
			delete group;
		if (status != B_OK)
			fprintf(stderr, "velmor-bench: %s: the producer took no group\n",
			        Name());
	}
	// A refused group is only reported; the connection stands.
	return B_OK;
}

void BenchSink::Disconnected(const media_source& producer,
                             const media_destination& where) {
	if (where == fInput.destination && producer == fInput.source)
		fInput.source = media_source::null;
}

status_t BenchSink::FormatChanged(const media_source&, const media_destination&,
                                  int32, const media_format&) {
	return B_ERROR;
}

void BenchSink::HandleEvent(const media_timed_event*, bigtime_t, bool) {}

// #pragma mark - TimedVelmor

TimedVelmor::TimedVelmor() : BMediaNode("Velmor"), Velmor(NULL) {}

TimedVelmor::~TimedVelmor() {
	// The control thread may call BufferReceived until it has stopped.
	Quit();
}

void TimedVelmor::StartTiming(int32 count) {
	// All room is made here, so timing a buffer allocates nothing.
	fTimes.assign(count > 0 ? count : 0, 0);
	fTimed.store(0, std::memory_order_relaxed);
}

std::vector<int64_t> TimedVelmor::Times() const {
	// The acquire pairs with the release in BufferReceived: the first `count` times are complete,
	// and unused slots are left out.
	const int32 count = fTimed.load(std::memory_order_acquire);
	return std::vector<int64_t>(fTimes.begin(), fTimes.begin() + count);
}

void TimedVelmor::BufferReceived(BBuffer* buffer) {
	const int64_t entry = bench_now_ns();
	Velmor::BufferReceived(buffer);
	const int64_t exit = bench_now_ns();
	const int32 timed = fTimed.load(std::memory_order_relaxed);
	// Once the table is full, or before StartTiming was called, buffers are still handled but not
	// timed.
	if (timed < static_cast<int32>(fTimes.size())) {
		fTimes[timed] = exit - entry;
		// The count is raised after the time is written, so a reader never sees an unfinished
		// entry. Only the control thread raises it during a stream, so a plain load and store are
		// enough.
		fTimed.store(timed + 1, std::memory_order_release);
	}
}
