// Nodes for the fuzz targets and the soak program: a producer whose buffers
// carry a sequence number and a pattern that a consumer can check, and a
// consumer with many inputs that checks and counts what reaches each of
// them. Their hooks run on their own control threads; the other calls may
// be made from any thread but theirs, and take the node's lock where they
// touch its state.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "BufferConsumer.h"
#include "BufferGroup.h"
#include "BufferProducer.h"
#include "MediaDefs.h"
#include "MediaEventLooper.h"
#include "SimpleProducer.h"

// The bytes of buffer number `sequence`: the number itself in the first
// eight bytes, then a pattern that differs for every number and offset.
void harness_fill(void* data, size_t size, int64 sequence);
// Whether `data` is what harness_fill wrote for the number it starts with;
// that number goes to `*sequence`. Fewer than eight bytes say no number
// (-1) and pass.
bool harness_check(const void* data, size_t size, int64* sequence);

// What a HarnessSource is to put into the header of a buffer it sends.
struct harness_stamp {
	int64 sequence = 0;
	size_t size_used = 0; // cut to the buffer's size
	bigtime_t start_time = 0;
	media_type type = B_MEDIA_RAW_AUDIO;
	// Unset (-1): the source's own time source.
	media_node_id time_source = -1;
};

// A producer with one output and a buffer group of its own.
class HarnessSource : public SimpleProducer {
public:
	HarnessSource(const char* name, size_t bufferSize, int32 bufferCount);
	~HarnessSource() override;

	// Takes a buffer of the group (waiting up to `timeout`), fills and
	// stamps it and sends it to the connected destination, or to
	// `destination` when that is not null. The send's status; B_TIMED_OUT
	// when no buffer came; B_MEDIA_NOT_CONNECTED without a destination.
	status_t
	Send(const harness_stamp& stamp,
	     const media_destination& destination = media_destination::null,
	     bigtime_t timeout = 5000000);
	status_t ReportDataStatus(int32 status);

	BBufferGroup* Group() { return fGroup; }
	int64 CountLateNotices();
	int64 CountAdditionalRequests();
	// Forgets the connection, any group handed over and every queued event,
	// as if new. Only while the control thread is idle.
	void Reset();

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

private:
	BBufferGroup* fGroup;
	// A group a consumer handed over: owned, and not used for sending.
	BBufferGroup* fHandedGroup = NULL;
	int64 fLateNotices = 0;
	int64 fAdditionalRequests = 0;
};

// What one input of a HarnessSink received.
struct input_tally {
	int64 received = 0;
	// Buffers too short to carry their sequence number.
	int64 unnumbered = 0;
	// Sequence numbers of the first and last numbered buffer; -1 before.
	int64 first = -1;
	int64 last = -1;
	// Numbered buffers that skipped numbers after the one before, and
	// those that came after a higher number or a repeat of it.
	int64 gaps = 0;
	int64 backwards = 0;
	// Buffers whose bytes were not what their number says.
	int64 corrupt = 0;
};

// A consumer with `inputs` inputs, destination ids 0 .. inputs - 1, each
// reporting its own latency. Every buffer is checked, counted for its input
// and recycled at once.
class HarnessSink : public BBufferConsumer, public BMediaEventLooper {
public:
	HarnessSink(const char* name, int32 inputs);
	~HarnessSink() override;

	int32 CountInputs() const { return fInputCount; }
	media_destination Destination(int32 input);
	void SetLatency(int32 input, bigtime_t latency);
	// The tally of `input` since the last call, which starts a new one.
	input_tally TakeTally(int32 input);
	// Buffers that named no input of this sink.
	int64 CountStrays();
	// Forgets connections, tallies and every queued event, as if new. Only
	// while the control thread is idle.
	void Reset();
	// Tells the producer connected to `input` that a buffer came late.
	status_t SendLateNotice(int32 input, bigtime_t howMuch);
	// Hands `group` (NULL: none) to the producer connected to `input`,
	// which owns it from then on when it answers B_OK.
	status_t HandOverGroup(int32 input, BBufferGroup* group);

	BMediaAddOn* AddOn(int32* internalID) const override;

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
	bool IsInput(const media_destination& destination) const;

	const int32 fInputCount;
	std::mutex fLock;
	std::vector<bigtime_t> fLatencies;
	std::vector<media_source> fSources;
	std::vector<input_tally> fTallies;
	int64 fStrays = 0;
};

namespace kit {
struct request_header;
struct reply_header;
} // namespace kit

// Sends a request to `port` and waits for its answer up to `timeout`, with
// a reply port of the calling thread's own: the kit's request timeout does
// not apply, so a node that is merely slow is not taken for one that
// stopped answering. The transport's error or the answer's result.
// While it waits, `idle` (when set) is called every `slice` µs.
status_t harness_ask(port_id port, int32 code, kit::request_header* request,
                     size_t requestSize, kit::reply_header* reply,
                     size_t replySize, bigtime_t timeout,
                     const std::function<void()>& idle = {},
                     bigtime_t slice = 50000);
// A ping through harness_ask: B_OK once the node has handled everything
// sent to it before.
status_t harness_ping(port_id port, bigtime_t timeout);

// A fuzzer's input, read a byte at a time; zeroes once it runs out.
class FuzzInput {
public:
	FuzzInput(const uint8* data, size_t size) : fData(data), fSize(size) {}

	bool Empty() const { return fOffset >= fSize; }
	uint8 Byte() { return fOffset < fSize ? fData[fOffset++] : 0; }
	// `count` bytes, zeroes past the end.
	void Bytes(void* out, size_t count);
	// Eight bytes, most significant first.
	int64 Wide();

private:
	const uint8* fData;
	size_t fSize;
	size_t fOffset = 0;
};

// The kit's counts of live objects: taken once a target has set itself up,
// and compared after every input, so that nothing an input did is left
// behind.
struct kit_counts {
	int32 held;
	int32 groups;
	int32 threads;
	int32 ports;
	int32 nodes;

	static kit_counts Now();
	// What `now` has left behind, as a reason to fail, or NULL. Registered
	// nodes are compared only when `countNodes` holds.
	const char* LeftBehind(const kit_counts& now, bool countNodes) const;
};
