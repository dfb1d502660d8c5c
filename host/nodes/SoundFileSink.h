// A sink that writes the stream to a sound file, in the type its extension
// names (see SoundFile.h). The file is written under a temporary name beside
// the final one; the host commits or discards it once the node is gone, so
// a failed or interrupted run leaves nothing at the final name. Its hooks run
// on its control thread (see HostSink.h).
#pragma once

#include "HostSink.h"
#include "SoundFile.h"

class SoundFileSink : public HostSink {
public:
	// `file` was created for `format` (rate, channels and sample kind); the
	// sink takes only that format. The host keeps its own reference to the
	// file to commit it.
	SoundFileSink(std::shared_ptr<SoundFileWriter> file,
	              const media_raw_audio_format& format, bigtime_t latency,
	              bool playOut, std::shared_ptr<StreamTally> tally);
	~SoundFileSink() override;

protected:
	bool Consume(const void* data, size_t size, size_t frameSize,
	             StreamTally* tally) override;

private:
	std::shared_ptr<SoundFileWriter> fFile;
};
