// SoundFileReader: a sound file, or standard input, read through libsndfile
// in the stream sample format that carries its samples exactly. Used by one
// thread at a time (the file source's).
#include "SoundFile.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "MediaDefs.h"

namespace {

typedef media_raw_audio_format raw;

// Whether libsndfile's account of a header it read says that the header
// promises more data than the file holds: a size field larger than what it
// found ("data : 200000 (should be 39964)", "Data Size : ... (should be
// ...)", "RIFF : ... (should be ...)") or a chunk that runs past the end of
// the file ("*** Chunk size ... > file length ..."). A difference of one byte
// is the pad byte of an odd-sized chunk, which writers often leave out; the
// sizes that stand for "unknown" promise nothing.
bool log_says_cut_short(const std::string& log) {
	// What a writer that did not know the length (a recorder writing to a
	// pipe) leaves in the size fields: no promise.
	auto unknown = [](unsigned long long size) {
		return size == 0xFFFFFFFFull || size == 0x7FFFFFFFull;
	};
	std::istringstream lines(log);
	std::string line;
	while (std::getline(lines, line)) {
		size_t chunk = line.find("Chunk size ");
		if (chunk != std::string::npos &&
		    line.find("> file length") != std::string::npos) {
			if (!unknown(strtoull(line.c_str() + chunk + strlen("Chunk size "),
			                      NULL, 10)))
				return true;
			continue;
		}
		size_t should = line.find("(should be ");
		if (should == std::string::npos)
			continue;
		size_t start = line.find_first_not_of(" \t");
		std::string field =
		    line.substr(start == std::string::npos ? 0 : start, 4);
		for (char& c : field)
			c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
		if (field != "data" && field != "riff")
			continue;
		size_t colon = line.find(':');
		if (colon == std::string::npos || colon > should)
			continue;
		unsigned long long promised =
		    strtoull(line.c_str() + colon + 1, NULL, 10);
		unsigned long long found =
		    strtoull(line.c_str() + should + strlen("(should be "), NULL, 10);
		if (promised > found + 1 && !unknown(promised))
			return true;
	}
	return false;
}

} // namespace

std::unique_ptr<SoundFileReader> SoundFileReader::Open(const std::string& path,
                                                       std::string* error,
                                                       int streamType) {
	const bool standardInput = path == "-";
	int fd = standardInput ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0)
	                       : open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*error = strerror(errno);
		return NULL;
	}
	// libsndfile decodes FLAC, Ogg and MPEG by seeking in the file, which
	// a pipe cannot do.
	const bool seekable = lseek(fd, 0, SEEK_CUR) >= 0;
	if (!seekable && standardInput &&
	    (streamType == SF_FORMAT_FLAC || streamType == SF_FORMAT_OGG ||
	     streamType == SF_FORMAT_MPEG)) {
		*error = "libsndfile cannot read this type from a pipe; give the "
		         "file itself with -i FILE, or pipe a WAV, AIFF or AU";
		close(fd);
		return NULL;
	}
	struct stat status;
	if (fstat(fd, &status) != 0) {
		*error = strerror(errno);
		close(fd);
		return NULL;
	}
	if (S_ISDIR(status.st_mode)) {
		*error = strerror(EISDIR);
		close(fd);
		return NULL;
	}
	SF_INFO info = {};
	// libsndfile reads from the descriptor; closing it stays ours.
	SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
	if (file == NULL) {
		*error = sf_strerror(NULL);
		if (!seekable)
			*error += " (from a pipe libsndfile reads WAV, AIFF, AU and the "
			          "like, not FLAC, Ogg or MP3)";
		close(fd);
		return NULL;
	}
	std::unique_ptr<SoundFileReader> reader(
	    new SoundFileReader(path, fd, file, info));
	reader->fDevice = status.st_dev;
	reader->fInode = status.st_ino;
	std::vector<char> log(16384);
	sf_command(file, SFC_GET_LOG_INFO, log.data(),
	           static_cast<int>(log.size()));
	log.back() = '\0';
	reader->fCutShort = log_says_cut_short(log.data());
	if (info.channels < 1 || info.samplerate < 1) {
		*error = "the file has no channels or no sample rate";
		return NULL;
	}
	return reader;
}

SoundFileReader::SoundFileReader(const std::string& path, int fd, SNDFILE* file,
                                 const SF_INFO& info)
    : fPath(path), fFD(fd), fFile(file), fInfo(info),
      fSampleFormat(stream_sample_format_for(info.format & SF_FORMAT_SUBMASK)),
      fDevice(0), fInode(0), fCutShort(false) {}

SoundFileReader::~SoundFileReader() {
	if (fFile != NULL)
		sf_close(fFile);
	if (fFD >= 0)
		close(fFD);
}

int64 SoundFileReader::Frames() const {
	return fInfo.frames == SF_COUNT_MAX ? -1 : fInfo.frames;
}

int64 SoundFileReader::Read(void* data, int64 frames, std::string* error) {
	sf_count_t got = 0;
	switch (fSampleFormat) {
	case raw::B_AUDIO_SHORT:
		got = sf_readf_short(fFile, static_cast<short*>(data), frames);
		break;
	case raw::B_AUDIO_INT:
		got = sf_readf_int(fFile, static_cast<int*>(data), frames);
		break;
	default:
		got = sf_readf_float(fFile, static_cast<float*>(data), frames);
		break;
	}
	if (got < frames && sf_error(fFile) != SF_ERR_NO_ERROR) {
		*error = sf_strerror(fFile);
		return -1;
	}
	return got;
}
