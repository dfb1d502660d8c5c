// The SRT source: a node that receives a stream of raw interleaved samples,
// little-endian, from one SRT peer (caller, listener or rendezvous), in the
// format velmor-run was told, and produces buffers of it.
//
// Threads. Every hook runs on the node's control thread (a HostSource). It
// takes the peer's messages with libsrt's non-blocking receive, as each
// buffer is made; a message's bytes that the buffer has no room for wait
// for the next one. libsrt's own threads receive and hold the messages until
// their delivery time; they and the node meet only in libsrt's buffer.
//
// Time. When the node starts, the source waits for the peer's first
// message; the stream starts a fixed delay after it comes: the downstream
// latency, the time to fill one buffer, the hand-off's allowance (from the
// scheduling latency measured on this thread, as for every source) and a
// margin for the peer's pace. Messages come at the
// pace the peer sent them, so buffer n is in before it is due. The stream ends when the peer closes the connection
// (or after the frames given, or when the host asks, at Ctrl-C), and a peer
// that sends nothing is given up after kSilenceLimit.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "HostSource.h"
#include "SrtSocket.h"

class SrtSource : public HostSource {
public:
	// How long the source waits for a peer that sends nothing: longer than
	// libsrt's own idle timeout (5 s), which then tells it the peer is gone.
	static constexpr bigtime_t kSilenceLimit = 7000000;

	// Receives on `socket`, connected and non-blocking, which the caller
	// closes after the node is gone.
	SrtSource(const std::string& label, SRTSOCKET socket,
	          const media_format& format, std::shared_ptr<SourceTally> tally);
	~SrtSource() override;

	// Any thread: ends the stream with what came so far.
	void RequestEnd() { fEndRequested.store(true, std::memory_order_release); }
	// Any thread: the bytes that ended the stream short of a whole frame.
	int64 PartialBytes() const { return fPartial.load(); }

protected:
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent) override;
	int64 FillFrames(void* data, int64 frames, SourceTally* tally) override;

private:
	// Control thread: waits, up to kSilenceLimit, until the peer's first
	// message is in, and holds it.
	void WaitForFirstMessage();

	std::string fLabel;
	SRTSOCKET fSocket;
	size_t fFrameBytes;
	size_t fSampleBytes;
	bool fStarted;
	bool fEnded;
	int64 fFramesRead;
	// The rest of the last message, from fHeldAt on.
	std::vector<uint8> fHeld;
	size_t fHeldAt;
	size_t fHeldSize;
	std::atomic<int64> fPartial{0};
	std::atomic<bool> fEndRequested{false};
};
