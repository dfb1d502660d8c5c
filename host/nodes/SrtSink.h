// The SRT sink: a node that sends the buffers it receives to one SRT peer,
// as the stream's raw interleaved samples in their own kind, little-endian,
// and nothing else, so that any SRT tool reads them given the format.
//
// Each buffer is cut into SRT live-mode messages of whole frames (at most
// libsrt's payload size), each stamped with its time: the buffer's start
// time, less the latency the sink reports, plus its frames' offset, on
// libsrt's clock. So the receiver's delivery times follow the stream's.
//
// Threads. Every hook runs on the node's control thread (a HostSink), which
// hands each message to libsrt with a non-blocking send: a peer that stops
// reading fills libsrt's send buffer, and what does not fit is dropped and
// counted, never waited for, so that the node's other consumers lose
// nothing. libsrt's own threads do the sending; they and the node meet only
// in libsrt's buffer. The host reads the counts from its own thread.
//
// The sink reports upstream, as its latency, the SRT latency the two ends
// agreed on: what it receives reaches the peer's output that much later.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "HostSink.h"
#include "SrtSocket.h"

class SrtSink : public HostSink {
public:
	// Sends on `socket`, connected and non-blocking, which the caller closes
	// after the node is gone. `latency` in µs.
	SrtSink(const std::string& label, SRTSOCKET socket, bigtime_t latency,
	        std::shared_ptr<StreamTally> tally);
	~SrtSink() override;

	// Any thread.
	// Messages libsrt took, and those it had no room for.
	int64 Messages() const { return fMessages.load(std::memory_order_relaxed); }
	int64 Refused() const { return fRefused.load(std::memory_order_relaxed); }
	// The peer went away (a send found the connection broken).
	bool Broken() const { return fBroken.load(std::memory_order_acquire); }
	// The system_time() of the last message libsrt took, or 0.
	bigtime_t LastSent() const {
		return fLastSent.load(std::memory_order_relaxed);
	}

protected:
	void BufferReceived(BBuffer* buffer) override;
	bool Consume(const void* data, size_t size, size_t frameSize,
	             StreamTally* tally) override;

private:
	bool Send(const uint8* data, size_t size, int64 sourceTime,
	          StreamTally* tally);

	std::string fLabel;
	SRTSOCKET fSocket;
	bigtime_t fLatency;
	size_t fPayload;
	// libsrt's clock less system_time(): both count µs of a monotonic clock,
	// this makes no assumption that it is the same one.
	int64 fClockOffset;
	// Control thread: the buffer being consumed and the last message time.
	bigtime_t fBufferStart;
	float fRate;
	int64 fLastSourceTime;
	bool fStampTimes;
	std::vector<uint8> fSwapped;

	std::atomic<int64> fMessages{0};
	std::atomic<int64> fRefused{0};
	std::atomic<bool> fBroken{false};
	std::atomic<bigtime_t> fLastSent{0};
};
