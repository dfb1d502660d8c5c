// Nodes for the fuzz targets and the soak program. Hooks run on each node's
// control thread; the calls for the driver on the driver's thread. Each
// node's lock guards what both touch.
#include "HarnessNodes.h"

#include "KitStats.h"

#include <algorithm>
#include <cstring>

#include "Buffer.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "TimeSource.h"
#include "TimedEventQueue.h"

namespace {

// The unsigned arithmetic wraps instead of overflowing, and the cast keeps only the low byte of
// the sum. Number 1 at offset 8 gives 2654435761 + 248 + 7 = 2654436016, whose low byte is 176.
// Filling and checking both go through here, so the two sides cannot drift apart.
uint8 pattern_byte(int64 sequence, size_t offset) {
	return static_cast<uint8>(uint64(sequence) * 2654435761u + offset * 31u +
	                          7u);
}

media_format raw_audio() {
	media_format format;
	format.type = B_MEDIA_RAW_AUDIO;
	format.u.raw_audio = media_raw_audio_format::wildcard;
	return format;
}

} // namespace

// The number is copied in host byte order. Below eight bytes only part of it fits, head equals
// size and the pattern loop does not run.
void harness_fill(void* data, size_t size, int64 sequence) {
	uint8* bytes = static_cast<uint8*>(data);
	const size_t head = std::min(size, sizeof(sequence));
	memcpy(bytes, &sequence, head);
	for (size_t i = head; i < size; i++)
		bytes[i] = pattern_byte(sequence, i);
}

bool harness_check(const void* data, size_t size, int64* sequence) {
	*sequence = -1;
	// Too short to say which buffer it is, and so to be checked.
	if (size < sizeof(*sequence))
		return true;
	const uint8* bytes = static_cast<const uint8*>(data);
	memcpy(sequence, bytes, sizeof(*sequence));
	// The pattern is recomputed from the number just read, so no record of sent buffers is needed.
	// With exactly eight bytes there is nothing to compare and the buffer passes. On a mismatch
	// *sequence keeps the number read, which BufferReceived still uses for its order counts.
	for (size_t i = sizeof(*sequence); i < size; i++) {
		if (bytes[i] != pattern_byte(*sequence, i))
			return false;
	}
	return true;
}

status_t harness_ask(port_id port, int32 code, kit::request_header* request,
                     size_t requestSize, kit::reply_header* reply,
                     size_t replySize, bigtime_t timeout,
                     const std::function<void()>& idle, bigtime_t slice) {
	// One reply port for each thread that asks, kept for its life.
	struct ask_port {
		// Answers that arrive after their asker gave up stay queued here, up to eight messages,
		// until the next ask on this thread reads and drops them.
		port_id id = create_port(8, "harness answers");
		int32 cookie = 0;
		~ask_port() {
			if (id > 0)
				delete_port(id);
		}
	};
	thread_local ask_port answers;
	if (answers.id <= 0)
		return answers.id;

	// One absolute deadline covers both the write and all the reads, so skipped messages and idle
	// calls do not lengthen the wait.
	const bigtime_t deadline = system_time() + timeout;
	request->reply_port = answers.id;
	// A fresh cookie for each request lets the loop below tell this answer from a late one to an
	// earlier request.
	request->cookie = ++answers.cookie;
	status_t status = write_port_etc(port, code, request, requestSize,
	                                 B_ABSOLUTE_TIMEOUT, deadline);
	if (status != B_OK)
		return status;
	alignas(8) char bytes[B_PORT_MAX_MESSAGE_SIZE];
	for (;;) {
		int32 replyCode;
		// With a timeout of 120000 and a slice of 50000, the reads end at about 50000, 100000 and
		// 120000. The first two call idle; the last has reached the deadline and returns the
		// timeout.
		const bigtime_t until =
		    idle ? std::min(deadline, system_time() + slice) : deadline;
		ssize_t size = read_port_etc(answers.id, &replyCode, bytes,
		                             sizeof(bytes), B_ABSOLUTE_TIMEOUT, until);
		// Without an idle function, until equals deadline, so this branch is not taken and the
		// empty function is never called, which would throw.
		if (size == B_TIMED_OUT && until < deadline) {
			idle();
			continue;
		}
		if (size < 0)
			return static_cast<status_t>(size);
		kit::reply_header header;
		if (replyCode != kit::kReply || size_t(size) < sizeof(header)) {
			// Not an answer: a buffer in it goes back to its group.
			kit_give_back_sent_buffer(answers.id, replyCode, bytes,
			                          size_t(size));
			continue;
		}
		memcpy(&header, bytes, sizeof(header));
		// A late answer to a request that timed out earlier; the one wanted may still come.
		if (header.cookie != request->cookie)
			continue;
		// The caller's reply is written only when the size matches exactly. Otherwise it stays as
		// it was, while the result is still returned, so a caller must not read the reply's other
		// fields on the strength of the result alone.
		if (size_t(size) == replySize)
			memcpy(reply, bytes, replySize);
		return header.result;
	}
}

// The ping waits its turn in the port's queue behind messages written before it, so its answer
// shows that those have been read.
status_t harness_ping(port_id port, bigtime_t timeout) {
	kit::node_ping_request request{};
	kit::plain_reply reply{};
	return harness_ask(port, kit::kNodePing, &request.header, sizeof(request),
	                   &reply.header, sizeof(reply), timeout);
}

// #pragma mark - HarnessSource

HarnessSource::HarnessSource(const char* name, size_t bufferSize,
                             int32 bufferCount)
    : BMediaNode(name), SimpleProducer(name, raw_audio()),
      fGroup(new BBufferGroup(bufferSize, bufferCount)) {}

HarnessSource::~HarnessSource() {
	// The control thread must end first: its SetBufferGroup hook reads both group pointers and may
	// delete the handed group.
	Quit();
	delete fGroup;
	delete fHandedGroup;
}

status_t HarnessSource::Send(const harness_stamp& stamp,
                             const media_destination& destination,
                             bigtime_t timeout) {
	media_destination where = destination;
	if (where == media_destination::null) {
		// The lock is held only to copy the destination. Holding it while waiting for a buffer
		// below would block the hooks that take it for up to the timeout.
		std::lock_guard<std::mutex> lock(fLock);
		where = fOutput.destination;
	}
	if (where == media_destination::null)
		return B_MEDIA_NOT_CONNECTED;
	BBuffer* buffer = fGroup->RequestBuffer(0, timeout);
	if (buffer == NULL)
		return B_TIMED_OUT;
	const size_t used = std::min(stamp.size_used, buffer->Size());
	// The whole buffer is filled, not just the used part. A byte depends on its offset and not on
	// the length, so the sink can check whatever prefix size_used announces.
	harness_fill(buffer->Data(), buffer->Size(), stamp.sequence);
	media_header* header = buffer->Header();
	header->type = stamp.type;
	header->size_used = static_cast<uint32>(used);
	header->start_time = stamp.start_time;
	header->time_source =
	    stamp.time_source >= 0 ? stamp.time_source : TimeSource()->ID();
	const status_t status = SendBuffer(buffer, where);
	// A failed send leaves the buffer with us; without this the group would lose one buffer for
	// each failure.
	if (status != B_OK)
		buffer->Recycle();
	return status;
}

status_t HarnessSource::ReportDataStatus(int32 status) {
	return SendDataStatus(status, Output().destination, 0);
}

int64 HarnessSource::CountLateNotices() {
	std::lock_guard<std::mutex> lock(fLock);
	return fLateNotices;
}

int64 HarnessSource::CountAdditionalRequests() {
	std::lock_guard<std::mutex> lock(fLock);
	return fAdditionalRequests;
}

// The output keeps its source and returns to the open wildcard format. The handed group is
// detached under the lock but deleted after it, so no group is torn down while hooks wait for the
// lock.
void HarnessSource::Reset() {
	BBufferGroup* handed;
	{
		std::lock_guard<std::mutex> lock(fLock);
		fOutput.destination = media_destination::null;
		fOutput.format = raw_audio();
		handed = fHandedGroup;
		fHandedGroup = NULL;
		fLateNotices = 0;
		fAdditionalRequests = 0;
	}
	delete handed;
	EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS);
	RealTimeQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS);
}

status_t HarnessSource::SetBufferGroup(const media_source& forSource,
                                       BBufferGroup* group) {
	BBufferGroup* replaced = NULL;
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (forSource != fOutput.source)
			return B_MEDIA_BAD_SOURCE;
		// Taking our own group as the handed one would have the destructor delete it twice. On
		// either refusal the group stays with the caller.
		if (group == fGroup)
			return B_BAD_VALUE;
		// Handing over the same group again must not delete it, since it is about to be stored. A
		// NULL group just drops the one held before.
		if (group != fHandedGroup)
			replaced = fHandedGroup;
		fHandedGroup = group;
	}
	delete replaced;
	return B_OK;
}

void HarnessSource::LateNoticeReceived(const media_source&, bigtime_t,
                                       bigtime_t) {
	std::lock_guard<std::mutex> lock(fLock);
	fLateNotices++;
}

void HarnessSource::AdditionalBufferRequested(const media_source&,
                                              media_buffer_id, bigtime_t,
                                              const media_seek_tag*) {
	std::lock_guard<std::mutex> lock(fLock);
	fAdditionalRequests++;
}

void HarnessSource::HandleEvent(const media_timed_event*, bigtime_t, bool) {}

// #pragma mark - HarnessSink

HarnessSink::HarnessSink(const char* name, int32 inputs)
    : BMediaNode(name), BBufferConsumer(B_MEDIA_RAW_AUDIO), BMediaEventLooper(),
      fInputCount(inputs), fLatencies(inputs, 0), fSources(inputs),
      fTallies(inputs) {}

HarnessSink::~HarnessSink() {
	// The control thread must stop before the vectors and the lock that its hooks use are
	// destroyed.
	Quit();
}

media_destination HarnessSink::Destination(int32 input) {
	return media_destination(ControlPort(), input);
}

void HarnessSink::SetLatency(int32 input, bigtime_t latency) {
	std::lock_guard<std::mutex> lock(fLock);
	if (input >= 0 && input < fInputCount)
		fLatencies[input] = latency;
}

input_tally HarnessSink::TakeTally(int32 input) {
	std::lock_guard<std::mutex> lock(fLock);
	if (input < 0 || input >= fInputCount)
		return input_tally();
	// Copy and restart happen under one lock, so each buffer lands in exactly one tally. As last
	// returns to -1, a gap that spans two calls is not counted.
	input_tally tally = fTallies[input];
	fTallies[input] = input_tally();
	return tally;
}

int64 HarnessSink::CountStrays() {
	std::lock_guard<std::mutex> lock(fLock);
	return fStrays;
}

void HarnessSink::Reset() {
	{
		std::lock_guard<std::mutex> lock(fLock);
		std::fill(fLatencies.begin(), fLatencies.end(), 0);
		std::fill(fSources.begin(), fSources.end(), media_source::null);
		std::fill(fTallies.begin(), fTallies.end(), input_tally());
		fStrays = 0;
	}
	EventQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS);
	RealTimeQueue()->FlushEvents(0, BTimedEventQueue::B_ALWAYS);
}

status_t HarnessSink::SendLateNotice(int32 input, bigtime_t howMuch) {
	media_source source;
	{
		// The source is copied out so that the lock is free again before the notice is sent.
		std::lock_guard<std::mutex> lock(fLock);
		if (input < 0 || input >= fInputCount)
			return B_BAD_INDEX;
		source = fSources[input];
	}
	return NotifyLateProducer(source, howMuch, 0);
}

status_t HarnessSink::HandOverGroup(int32 input, BBufferGroup* group) {
	media_source source;
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (input < 0 || input >= fInputCount)
			return B_BAD_INDEX;
		source = fSources[input];
	}
	return SetOutputBuffersFor(source, Destination(input), group);
}

// The hooks call this before they index the vectors with a destination id. It needs no lock, as
// the input count is const.
bool HarnessSink::IsInput(const media_destination& destination) const {
	return destination.port == ControlPort() && destination.id >= 0 &&
	       destination.id < fInputCount;
}

BMediaAddOn* HarnessSink::AddOn(int32*) const {
	return NULL;
}

status_t HarnessSink::AcceptFormat(const media_destination& destination,
                                   media_format*) {
	return IsInput(destination) ? B_OK : B_MEDIA_BAD_DESTINATION;
}

// The cookie is the index of the next input: it starts at 0 and moves on only after success. The
// format reported is the wildcard one, even for a connected input.
status_t HarnessSink::GetNextInput(int32* cookie, media_input* outInput) {
	if (*cookie < 0 || *cookie >= fInputCount)
		return B_BAD_INDEX;
	std::lock_guard<std::mutex> lock(fLock);
	outInput->node = Node();
	outInput->source = fSources[*cookie];
	outInput->destination = media_destination(ControlPort(), *cookie);
	outInput->format = raw_audio();
	strcpy(outInput->name, "harness input");
	(*cookie)++;
	return B_OK;
}

void HarnessSink::DisposeInputCookie(int32) {}

void HarnessSink::BufferReceived(BBuffer* buffer) {
	const media_header* header = buffer->Header();
	// size_used comes from the sender's header; the cut keeps the check inside the buffer's
	// memory.
	const size_t used = std::min<size_t>(header->size_used, buffer->Size());
	int64 sequence = -1;
	// The bytes are checked before the lock is taken, so a large buffer does not hold up callers
	// that read tallies.
	const bool intact = harness_check(buffer->Data(), used, &sequence);
	{
		std::lock_guard<std::mutex> lock(fLock);
		const int32 input = header->destination;
		if (input < 0 || input >= fInputCount) {
			fStrays++;
		} else {
			input_tally& tally = fTallies[input];
			tally.received++;
			if (!intact)
				tally.corrupt++;
			if (sequence < 0) {
				tally.unnumbered++;
			} else {
				// Each number is compared with the one just before, not the highest so far, and a
				// gap counts once however many numbers it skips. The run 5, 7, 7, 6, 8 gives two
				// gaps (7 after 5, 8 after 6) and two backwards (the second 7, and 6).
				if (tally.last >= 0 && sequence <= tally.last)
					tally.backwards++;
				else if (tally.last >= 0 && sequence - tally.last > 1)
					tally.gaps++;
				if (tally.first < 0)
					tally.first = sequence;
				tally.last = sequence;
			}
		}
	}
	// Strays and corrupt buffers are given back too. This comes last because the header and data
	// may be reused once the buffer is recycled.
	buffer->Recycle();
}

void HarnessSink::ProducerDataStatus(const media_destination&, int32,
                                     bigtime_t) {}

status_t HarnessSink::GetLatencyFor(const media_destination& forWhom,
                                    bigtime_t* outLatency,
                                    media_node_id* outTimeSource) {
	if (!IsInput(forWhom))
		return B_MEDIA_BAD_DESTINATION;
	std::lock_guard<std::mutex> lock(fLock);
	*outLatency = fLatencies[forWhom.id];
	*outTimeSource = TimeSource()->ID();
	return B_OK;
}

status_t HarnessSink::Connected(const media_source& producer,
                                const media_destination& where,
                                const media_format& withFormat,
                                media_input* outInput) {
	if (!IsInput(where))
		return B_MEDIA_BAD_DESTINATION;
	std::lock_guard<std::mutex> lock(fLock);
	// SendLateNotice and HandOverGroup later address the producer through this entry.
	fSources[where.id] = producer;
	outInput->node = Node();
	outInput->source = producer;
	outInput->destination = where;
	outInput->format = withFormat;
	return B_OK;
}

void HarnessSink::Disconnected(const media_source&,
                               const media_destination& where) {
	if (!IsInput(where))
		return;
	std::lock_guard<std::mutex> lock(fLock);
	fSources[where.id] = media_source::null;
}

// Every change is accepted: the check works on plain bytes and keeps nothing that depends on the
// format.
status_t HarnessSink::FormatChanged(const media_source&,
                                    const media_destination&, int32,
                                    const media_format&) {
	return B_OK;
}

void HarnessSink::HandleEvent(const media_timed_event*, bigtime_t, bool) {}

// With three bytes left, a request for eight copies three and zeroes five. The offset moves only
// by what was copied, so it never passes the end.
void FuzzInput::Bytes(void* out, size_t count) {
	const size_t have = fOffset < fSize ? fSize - fOffset : 0;
	const size_t take = count < have ? count : have;
	if (take > 0)
		memcpy(out, fData + fOffset, take);
	memset(static_cast<uint8*>(out) + take, 0, count - take);
	fOffset += take;
}

// If only the bytes 01 and 02 remain, the result is 0x0102000000000000: the missing low bytes read
// as zero.
int64 FuzzInput::Wide() {
	int64 value = 0;
	for (int i = 0; i < 8; i++)
		value = (value << 8) | Byte();
	return value;
}

kit_counts kit_counts::Now() {
	// The values fill the struct by position, so their order must match the order of its fields.
	return {kit_held_buffer_count(), kit_group_count(), kit_thread_count(),
	        kit_port_count(), kit_node_count()};
}

// Called on the earlier counts with the later ones as now. Counts must be equal, so a drop is
// reported as well as a rise, and only the first difference found is named.
const char* kit_counts::LeftBehind(const kit_counts& now,
                                   bool countNodes) const {
	if (now.held != held)
		return "a buffer was not given back";
	if (now.groups != groups)
		return "a buffer group was left behind";
	if (now.threads != threads)
		return "a control thread was left behind";
	if (now.ports != ports)
		return "a port was left behind";
	if (countNodes && now.nodes != nodes)
		return "a node was left registered";
	return NULL;
}
