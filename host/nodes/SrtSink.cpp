// The SRT sink; see SrtSink.h. Constructed and destroyed on the host's
// thread; its hooks run on its control thread.
#include "SrtSink.h"

#include <algorithm>

#include "Buffer.h"
#include "OS.h"
#include "SrtSamples.h"
#include "TimeSource.h"

SrtSink::SrtSink(const std::string& label, SRTSOCKET socket, bigtime_t latency,
                 std::shared_ptr<StreamTally> tally)
    : BMediaNode(("SRT Sink " + label).c_str()),
      HostSink(media_raw_audio_format::wildcard, latency, false,
               std::move(tally)),
      fLabel(label), fSocket(socket), fLatency(latency),
      fPayload(SRT_LIVE_DEF_PLSIZE),
      fClockOffset(srt_time_now() - system_time()), fBufferStart(0),
      fRate(0), fLastSourceTime(0), fStampTimes(true) {
	int payload = 0;
	int length = sizeof(payload);
	if (srt_getsockflag(socket, SRTO_PAYLOADSIZE, &payload, &length) !=
	        SRT_ERROR &&
	    payload > 0)
		fPayload = static_cast<size_t>(payload);
}

SrtSink::~SrtSink() {
	Quit();
}

void SrtSink::BufferReceived(BBuffer* buffer) {
	// Consume runs within, for a sink that does not play out.
	if (buffer != NULL)
		fBufferStart = buffer->Header()->start_time;
	HostSink::BufferReceived(buffer);
}

bool SrtSink::Consume(const void* data, size_t size, size_t frameSize,
                      StreamTally* tally) {
	if (frameSize == 0 || fBroken.load(std::memory_order_relaxed))
		return !fBroken.load(std::memory_order_relaxed);
	const media_raw_audio_format& format = Format();
	fRate = format.frame_rate;
	const uint8* bytes = static_cast<const uint8*>(data);
	if (!kSrtHostIsLittleEndian) {
		fSwapped.assign(bytes, bytes + size);
		srt_swap_samples(fSwapped.data(), size,
		                 format.format &
		                     media_raw_audio_format::B_AUDIO_SIZE_MASK);
		bytes = fSwapped.data();
	}
	// Whole frames in each message, as many as fit.
	const size_t chunk = std::max<size_t>(fPayload / frameSize, 1) * frameSize;
	// When the buffer's first frame leaves the peer's output, on libsrt's
	// clock, less the latency the two ends keep.
	const int64 start =
	    TimeSource()->RealTimeFor(fBufferStart, fLatency) + fClockOffset;
	for (size_t at = 0; at < size; at += chunk) {
		const size_t length = std::min(chunk, size - at);
		int64 when = start;
		if (fRate > 0)
			when += static_cast<int64>((at / frameSize) * 1e6 / fRate);
		if (!Send(bytes + at, length, when, tally))
			return false;
	}
	return true;
}

bool SrtSink::Send(const uint8* data, size_t size, int64 sourceTime,
                   StreamTally* tally) {
	SRT_MSGCTRL control = srt_msgctrl_default;
	if (fStampTimes) {
		// libsrt takes no time from the future, nor one before the last.
		const int64 now = srt_time_now();
		control.srctime = std::max(std::min(sourceTime, now), fLastSourceTime);
		fLastSourceTime = control.srctime;
	}
	int sent = srt_sendmsg2(fSocket, reinterpret_cast<const char*>(data),
	                        static_cast<int>(size), &control);
	if (sent == SRT_ERROR && fStampTimes &&
	    srt_getlasterror(NULL) == SRT_EINVPARAM) {
		// A time libsrt does not take: it stamps the messages itself.
		fStampTimes = false;
		control = srt_msgctrl_default;
		sent = srt_sendmsg2(fSocket, reinterpret_cast<const char*>(data),
		                    static_cast<int>(size), &control);
	}
	if (sent != SRT_ERROR) {
		fMessages.fetch_add(1, std::memory_order_relaxed);
		fLastSent.store(system_time(), std::memory_order_relaxed);
		return true;
	}
	const int error = srt_getlasterror(NULL);
	if (error == SRT_EASYNCSND) {
		fRefused.fetch_add(1, std::memory_order_relaxed);
		return true;
	}
	tally->Fail("srt sink (" + fLabel + "): " + srt_error_text());
	fBroken.store(true, std::memory_order_release);
	return false;
}
