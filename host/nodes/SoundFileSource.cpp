// The sound-file source; see SoundFileSource.h. FillFrames runs on the
// node's control thread.
#include "SoundFileSource.h"

SoundFileSource::SoundFileSource(std::unique_ptr<SoundFileReader> file,
                                 int32 framesPerBuffer,
                                 std::shared_ptr<SourceTally> tally)
    : BMediaNode("File Source"),
      HostSource(host_audio_format(static_cast<float>(file->Rate()),
                                   static_cast<uint32>(file->Channels()),
                                   file->SampleFormat(), framesPerBuffer),
                 std::move(tally)),
      fFile(std::move(file)) {}

SoundFileSource::~SoundFileSource() {
	// No hook may run while the file is closed.
	Quit();
}

int64 SoundFileSource::FillFrames(void* data, int64 frames,
                                  SourceTally* tally) {
	std::string error;
	int64 got = fFile->Read(data, frames, &error);
	if (got < 0)
		tally->Fail("cannot read " + fFile->Path() + ": " + error, true);
	return got;
}
