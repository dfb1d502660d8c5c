// The SRT source; see SrtSource.h. Constructed and destroyed on the host's
// thread; its hooks run on its control thread.
#include "SrtSource.h"

#include <algorithm>
#include <cstring>

#include "OS.h"
#include "TimeSource.h"
#include "SrtSamples.h"

namespace {

// Beyond the downstream latency, a buffer and the hand-off's measured
// allowance: what the peer's pace may add.
constexpr bigtime_t kStartMargin = 60000;
// How often the control thread looks for a message while it waits.
constexpr bigtime_t kReceivePoll = 1000;
// libsrt's largest live-mode payload is 1456 bytes.
constexpr size_t kLargestMessage = 1500;

} // namespace

SrtSource::SrtSource(const std::string& label, SRTSOCKET socket,
                     const media_format& format,
                     std::shared_ptr<SourceTally> tally)
    : BMediaNode(("SRT Source " + label).c_str()),
      HostSource(format, std::move(tally)), fLabel(label), fSocket(socket),
      fStarted(false), fEnded(false), fFramesRead(0),
      fHeld(kLargestMessage), fHeldAt(0), fHeldSize(0) {
	const media_raw_audio_format& audio = format.u.raw_audio;
	fSampleBytes = audio.format & media_raw_audio_format::B_AUDIO_SIZE_MASK;
	fFrameBytes = fSampleBytes * audio.channel_count;
}

SrtSource::~SrtSource() {
	Quit();
}

void SrtSource::HandleEvent(const media_timed_event* event, bigtime_t lateness,
                            bool realTimeEvent) {
	if (event->type != BTimedEventQueue::B_START || fStarted) {
		HostSource::HandleEvent(event, lateness, realTimeEvent);
		return;
	}
	fStarted = true;
	bigtime_t downstream = 0;
	int32 cookie = 0;
	media_output output;
	if (GetNextOutput(&cookie, &output) == B_OK &&
	    output.destination != media_destination::null) {
		media_node_id timeSource = -1;
		FindLatencyFor(output.destination, &downstream, &timeSource);
	}
	const media_raw_audio_format& audio = Format().u.raw_audio;
	const bigtime_t bufferTime = static_cast<bigtime_t>(
	    audio.buffer_size / fFrameBytes * 1e6 / audio.frame_rate);
	// The peer's messages come at its pace from the first on, whenever that
	// is (a listener serves a new caller once it sees it, and libsrt holds
	// each message for the latency): the stream starts from there.
	WaitForFirstMessage();
	media_timed_event start(*event);
	start.event_time = std::max(start.event_time, TimeSource()->Now()) +
	                   downstream + HandOffAllowance() + bufferTime +
	                   kStartMargin;
	HostSource::HandleEvent(&start, lateness, realTimeEvent);
}

void SrtSource::WaitForFirstMessage() {
	const bigtime_t began = system_time();
	while (fHeldAt >= fHeldSize && !fEnded &&
	       !fEndRequested.load(std::memory_order_acquire)) {
		int got = srt_recvmsg2(fSocket, reinterpret_cast<char*>(fHeld.data()),
		                       static_cast<int>(fHeld.size()), NULL);
		if (got > 0) {
			fHeldAt = 0;
			fHeldSize = static_cast<size_t>(got);
		} else if (got == SRT_ERROR &&
		           srt_getlasterror(NULL) == SRT_EASYNCRCV &&
		           system_time() - began < kSilenceLimit) {
			snooze(kReceivePoll);
		} else {
			// FillFrames tells what happened.
			return;
		}
	}
}

int64 SrtSource::FillFrames(void* data, int64 frames, SourceTally* tally) {
	const int64 total = tally->TotalFrames();
	if (total >= 0)
		frames = std::min(frames, total - fFramesRead);
	if (frames <= 0)
		return 0;
	uint8* out = static_cast<uint8*>(data);
	const size_t wanted = static_cast<size_t>(frames) * fFrameBytes;
	size_t filled = 0;
	bigtime_t waitingSince = 0;
	while (filled < wanted && !fEnded) {
		if (fEndRequested.load(std::memory_order_acquire)) {
			fEnded = true;
			break;
		}
		if (fHeldAt < fHeldSize) {
			size_t take = std::min(fHeldSize - fHeldAt, wanted - filled);
			memcpy(out + filled, fHeld.data() + fHeldAt, take);
			fHeldAt += take;
			filled += take;
			continue;
		}
		int got = srt_recvmsg2(fSocket, reinterpret_cast<char*>(fHeld.data()),
		                       static_cast<int>(fHeld.size()), NULL);
		if (got > 0) {
			fHeldAt = 0;
			fHeldSize = static_cast<size_t>(got);
			waitingSince = 0;
			continue;
		}
		if (got == SRT_ERROR && srt_getlasterror(NULL) == SRT_EASYNCRCV) {
			const bigtime_t now = system_time();
			if (waitingSince == 0)
				waitingSince = now;
			if (now - waitingSince < kSilenceLimit) {
				snooze(kReceivePoll);
				continue;
			}
			tally->Fail("srt source (" + fLabel + "): nothing came for " +
			            std::to_string(kSilenceLimit / 1000000) + " s");
			return -1;
		}
		// The peer closed the connection, or it broke: the stream ends.
		fEnded = true;
	}
	const size_t whole = filled / fFrameBytes * fFrameBytes;
	if (whole < filled)
		fPartial.store(static_cast<int64>(filled - whole));
	if (!kSrtHostIsLittleEndian)
		srt_swap_samples(out, whole, fSampleBytes);
	const int64 read = static_cast<int64>(whole / fFrameBytes);
	fFramesRead += read;
	return read;
}
