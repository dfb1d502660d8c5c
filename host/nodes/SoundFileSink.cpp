// The sound-file sink; see SoundFileSink.h. Consume runs on the node's
// control thread.
#include "SoundFileSink.h"

#include <algorithm>
#include <filesystem>
#include <string>

namespace {

std::string file_sink_name(const std::string& path) {
	std::string name =
	    "File Sink " + std::filesystem::path(path).filename().string();
	// Cut to the kit's length at a character's start, so that a name in
	// UTF-8 stays UTF-8.
	size_t size = std::min(name.size(), size_t(B_MEDIA_NAME_LENGTH - 1));
	while (size > 0 && size < name.size() &&
	       (static_cast<unsigned char>(name[size]) & 0xC0) == 0x80)
		size--;
	return name.substr(0, size);
}

} // namespace

// The bases are built before fFile, so file->Path() is read while `file` still holds the writer.
SoundFileSink::SoundFileSink(std::shared_ptr<SoundFileWriter> file,
                             const media_raw_audio_format& format,
                             bigtime_t latency, bool playOut,
                             std::shared_ptr<StreamTally> tally)
    : BMediaNode(file_sink_name(file->Path()).c_str()),
      HostSink(format, latency, playOut, std::move(tally)),
      fFile(std::move(file)) {}

SoundFileSink::~SoundFileSink() {
	// Ends the hooks first, since Consume uses fFile, which is released after this body.
	Quit();
}

bool SoundFileSink::Consume(const void* data, size_t size, size_t frameSize,
                            StreamTally* tally) {
	// The zero test must precede the modulo. With 4-byte frames, 4096 bytes pass as 1024 frames
	// and 4098 fail.
	if (frameSize == 0 || size % frameSize != 0) {
		tally->Fail(fFile->Path() + ": a buffer held a partial frame");
		return false;
	}
	std::string error;
	if (!fFile->Write(data, static_cast<int64>(size / frameSize), &error)) {
		// `true` marks a file error, which the partial frame above is not.
		tally->Fail("cannot write " + fFile->Path() + ": " + error, true);
		return false;
	}
	return true;
}
