// A sink that keeps only its tally (buffers, bytes and the running checksum
// of what it received), for checking a stream without writing it anywhere.
// Its hooks run on its control thread (see HostSink.h).
#pragma once

#include "HostSink.h"

class ChecksumSink : public HostSink {
public:
	// Named "Checksum Sink <number>"; takes any raw audio.
	ChecksumSink(int32 number, bigtime_t latency, bool playOut,
	             std::shared_ptr<StreamTally> tally);
	~ChecksumSink() override;

protected:
	// Nothing to do beyond the tally.
	bool Consume(const void* data, size_t size, size_t frameSize,
	             StreamTally* tally) override;
};
