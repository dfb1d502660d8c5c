// A source that streams a sound file, in the file's own sample kind (see
// SoundFile.h), at the file's rate and channel count. Its hooks run on its
// control thread (see HostSource.h).
#pragma once

#include "HostSource.h"
#include "SoundFile.h"

class SoundFileSource : public HostSource {
public:
	// Takes the opened file.
	SoundFileSource(std::unique_ptr<SoundFileReader> file,
	                int32 framesPerBuffer, std::shared_ptr<SourceTally> tally);
	~SoundFileSource() override;

protected:
	int64 FillFrames(void* data, int64 frames, SourceTally* tally) override;

private:
	std::unique_ptr<SoundFileReader> fFile;
};
