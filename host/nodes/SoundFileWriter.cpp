// SoundFileWriter: a sound file written through libsndfile into a nameless
// (or, where the file system cannot make one, hidden) temporary file in the
// folder of its final name, checked and given that name only when it is
// committed; or a stream to standard output, spooled until complete where
// libsndfile cannot write its type to a pipe as it goes. Any thread: a lock
// inside each writer keeps its calls apart, and another keeps the process's
// list of named temporaries, which remove_sound_file_temporaries() empties.
#include "SoundFile.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "MediaDefs.h"
#include "SoundFileFormats.h"

namespace {

typedef media_raw_audio_format raw;

// The permissions a new file gets: what the process's umask leaves of 0666.
// Read once, by the first caller (the host's main thread, before any other
// thread makes files).
mode_t new_file_mode() {
	static const mode_t mode = [] {
		mode_t mask = umask(0);
		umask(mask);
		return static_cast<mode_t>(0666 & ~mask);
	}();
	return mode;
}

// The hidden name of a file being written: ".NAME.partial-" and six more
// characters, NAME cut short (at a character boundary) so that the whole
// stays a valid file name even for a final name of 255 bytes.
std::string temporary_prefix(const std::string& path) {
	std::filesystem::path target(path);
	std::string directory = target.parent_path().string();
	std::string name = target.filename().string();
	constexpr size_t kLongest = 200;
	if (name.size() > kLongest) {
		size_t cut = kLongest;
		while (cut > 0 &&
		       (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
			cut--;
		name.resize(cut);
	}
	return (directory.empty() ? "" : directory + "/") + "." + name +
	       ".partial-";
}

std::string random_suffix() {
	static const char kLetters[] =
	    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
	static std::atomic<uint32> counter{0};
	std::random_device device;
	uint64 bits = (static_cast<uint64>(device()) << 32) ^ device() ^
	              (static_cast<uint64>(getpid()) << 16) ^ counter++;
	std::string suffix;
	for (int i = 0; i < 6; i++) {
		suffix += kLetters[bits % (sizeof(kLetters) - 1)];
		bits /= sizeof(kLetters) - 1;
	}
	return suffix;
}

// The temporary files that have a name, for remove_sound_file_temporaries.
std::mutex sTemporariesLock;
std::set<std::string> sTemporaries;

void keep_temporary(const std::string& path) {
	std::lock_guard<std::mutex> lock(sTemporariesLock);
	sTemporaries.insert(path);
}

void forget_temporary(const std::string& path) {
	std::lock_guard<std::mutex> lock(sTemporariesLock);
	sTemporaries.erase(path);
}

} // namespace

void remove_sound_file_temporaries() {
	std::lock_guard<std::mutex> lock(sTemporariesLock);
	for (const std::string& path : sTemporaries)
		unlink(path.c_str());
	sTemporaries.clear();
}

std::unique_ptr<SoundFileWriter>
SoundFileWriter::Create(const std::string& path, uint32 sampleFormat,
                        int channels, int rate, int subtype, std::string* error,
                        std::string* note, uint64 byteLimit) {
	struct stat status;
	bool replaces = stat(path.c_str(), &status) == 0;
	if (replaces && S_ISDIR(status.st_mode)) {
		*error = strerror(EISDIR);
		return NULL;
	}
	replaces = replaces && S_ISREG(status.st_mode);
	int preferred = 0;
	int type = sound_file_type_for(path, &preferred);
	if (type == 0) {
		*error =
		    "unknown sound file type (known: " + sound_file_known_extensions() +
		    ")";
		return NULL;
	}

	int chosen =
	    sound_file::choose_subtype(path, type, preferred, sampleFormat,
	                               channels, rate, subtype, error, note);
	if (chosen == 0)
		return NULL;
	const int wanted =
	    subtype != 0 ? subtype : sound_file::natural_subtype(sampleFormat);
	// A WAV is written as RF64, which libsndfile turns back into a plain
	// WAV on closing unless it outgrew the 4 GiB that a WAV header counts.
	int container = type;
	bool downgrade = false;
	if (type == SF_FORMAT_WAV &&
	    sound_file::format_fits(SF_FORMAT_RF64 | chosen, channels, rate)) {
		container = SF_FORMAT_RF64;
		downgrade = true;
	}

	if (std::filesystem::path(path).filename().empty()) {
		*error = strerror(EISDIR);
		return NULL;
	}
	// A file that replaces another keeps its permissions; a new one gets
	// what the umask leaves.
	// (The permission bits only: no set-id bit is handed on.)
	mode_t mode = replaces ? (status.st_mode & 0777) : new_file_mode();
	std::string directory = std::filesystem::path(path).parent_path().string();
	if (directory.empty())
		directory = ".";
	std::string temporary;
	// A nameless file is given its name through /proc; without /proc it
	// could not be, so it gets a hidden name instead.
	int fd = -1;
	errno = EOPNOTSUPP;
	if (access("/proc/self/fd", X_OK) == 0)
		fd = open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
	if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
		// No nameless files here: a hidden name until the commit.
		std::string pattern = temporary_prefix(path) + "XXXXXX";
		std::vector<char> name(pattern.begin(), pattern.end());
		name.push_back('\0');
		fd = mkostemp(name.data(), O_CLOEXEC);
		if (fd >= 0) {
			temporary = name.data();
			keep_temporary(temporary);
		}
	}
	if (fd < 0) {
		*error = strerror(errno);
		return NULL;
	}
	fchmod(fd, mode);

	SF_INFO info = {};
	info.format = container | chosen;
	info.channels = channels;
	info.samplerate = rate;
	SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
	if (file == NULL) {
		*error = sf_strerror(NULL);
		close(fd);
		if (!temporary.empty()) {
			unlink(temporary.c_str());
			forget_temporary(temporary);
		}
		return NULL;
	}
	if (downgrade)
		sf_command(file, SFC_RF64_AUTO_DOWNGRADE, NULL, SF_TRUE);
	// Floats out of range are clipped, not wrapped, when the file holds
	// integers.
	sf_command(file, SFC_SET_CLIPPING, NULL, SF_TRUE);
	std::unique_ptr<SoundFileWriter> writer(
	    new SoundFileWriter(path, temporary, fd, file, info, sampleFormat));
	writer->fDowngrade = downgrade;
	writer->fExact = chosen == wanted && !sound_file::is_lossy(chosen);
	writer->fCheckFrames = !sound_file::is_lossy(chosen);
	uint64 frameBytes = static_cast<uint64>(channels) *
	                    sound_file::stored_sample_size(chosen, sampleFormat);
	writer->fHeaderFrames =
	    static_cast<int64>(kSoundFileHeaderLimit / frameBytes);
	if (!sound_file::has_no_size_limit(container))
		writer->fMaxFrames = static_cast<int64>(byteLimit / frameBytes);
	return writer;
}

std::unique_ptr<SoundFileWriter>
SoundFileWriter::CreateOnStandardOutput(int type, uint32 sampleFormat,
                                        int channels, int rate, int subtype,
                                        std::string* error, std::string* note) {
	const std::string label = "standard output";
	int preferred = sound_file::preferred_subtype_of(type);
	std::string why;
	int chosen =
	    sound_file::choose_subtype(label, type, preferred, sampleFormat,
	                               channels, rate, subtype, &why, note);
	if (chosen == 0) {
		*error = why;
		return NULL;
	}
	const int wanted =
	    subtype != 0 ? subtype : sound_file::natural_subtype(sampleFormat);
	int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
	if (out < 0) {
		*error = strerror(errno);
		return NULL;
	}
	SF_INFO info = {};
	info.format = type | chosen;
	info.channels = channels;
	info.samplerate = rate;
	// Straight out where libsndfile can write this type so (a file, or a
	// pipe for the types whose header needs no sizes); else into a
	// nameless file first, which goes out whole once it is complete and
	// read back.
	int fd = out;
	int spoolTo = -1;
	const bool seekable = lseek(out, 0, SEEK_CUR) >= 0;
	SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
	if (file == NULL && !seekable) {
		// libsndfile may have closed the descriptor it refused.
		out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
		if (out < 0) {
			*error = strerror(errno);
			return NULL;
		}
		const char* folder = getenv("TMPDIR");
		if (folder == NULL || folder[0] == '\0')
			folder = "/tmp";
		fd = open(folder, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
		if (fd < 0) {
			*error = std::string("cannot make a file to hold the stream "
			                     "until it is complete: ") +
			         strerror(errno);
			close(out);
			return NULL;
		}
		spoolTo = out;
		info.format = type | chosen;
		file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
	}
	if (file == NULL) {
		*error = sf_strerror(NULL);
		// The descriptor libsndfile refused may be closed already; the
		// spool's is not.
		if (spoolTo >= 0) {
			close(fd);
			close(spoolTo);
		}
		return NULL;
	}
	sf_command(file, SFC_SET_CLIPPING, NULL, SF_TRUE);
	std::unique_ptr<SoundFileWriter> writer(
	    new SoundFileWriter("-", "", fd, file, info, sampleFormat));
	writer->fStream = true;
	writer->fSpoolTo = spoolTo;
	writer->fExact = chosen == wanted && !sound_file::is_lossy(chosen);
	writer->fCheckFrames = spoolTo >= 0 && !sound_file::is_lossy(chosen);
	return writer;
}

SoundFileWriter::SoundFileWriter(const std::string& path,
                                 const std::string& temporary, int fd,
                                 SNDFILE* file, const SF_INFO& info,
                                 uint32 sampleFormat)
    : fPath(path), fTemporaryPath(temporary), fFD(fd), fFile(file), fInfo(info),
      fSampleFormat(sampleFormat) {}

SoundFileWriter::~SoundFileWriter() {
	Discard();
}

bool SoundFileWriter::Write(const void* data, int64 frames,
                            std::string* error) {
	std::lock_guard<std::mutex> lock(fLock);
	if (fFile == NULL) {
		*error = "the file is already closed";
		return false;
	}
	if (fMaxFrames >= 0 && frames > fMaxFrames - fFramesWritten) {
		*error = "this file type holds at most " + std::to_string(fMaxFrames) +
		         " frames of this stream (its header counts 4 GiB); write "
		         ".w64, .rf64, .caf or .flac for more";
		return false;
	}
	sf_count_t written = 0;
	switch (fSampleFormat) {
	case raw::B_AUDIO_SHORT:
		written =
		    sf_writef_short(fFile, static_cast<const short*>(data), frames);
		break;
	case raw::B_AUDIO_INT:
		written = sf_writef_int(fFile, static_cast<const int*>(data), frames);
		break;
	default:
		written =
		    sf_writef_float(fFile, static_cast<const float*>(data), frames);
		break;
	}
	if (written > 0)
		fFramesWritten += written;
	if (written != frames) {
		*error = sf_strerror(fFile);
		return false;
	}
	return true;
}

bool SoundFileWriter::Finish(std::string* error) {
	std::lock_guard<std::mutex> lock(fLock);
	if (fDone || fFinished) {
		*error = "the file is already closed";
		return false;
	}
	int status = fFile != NULL ? sf_close(fFile) : SF_ERR_NO_ERROR;
	fFile = NULL;
	bool ok = status == SF_ERR_NO_ERROR;
	if (!ok) {
		*error = sf_error_number(status);
	} else if (fStream) {
		// Nothing to sync: what went out is out, and a spooled stream
		// goes out at Publish.
	} else if (fsync(fFD) != 0) {
		*error = strerror(errno);
		ok = false;
	}
	if (ok && fCheckFrames) {
		// What a reader will find: a header that wrapped or a file cut
		// short shows here, before the file takes its name.
		SF_INFO info = {};
		SNDFILE* back = NULL;
		if (lseek(fFD, 0, SEEK_SET) == 0)
			back = sf_open_fd(fFD, SFM_READ, &info, SF_FALSE);
		if (back == NULL) {
			*error = std::string("it does not read back: ") + sf_strerror(NULL);
			ok = false;
		} else {
			sf_close(back);
			if (info.frames != fFramesWritten ||
			    info.channels != fInfo.channels ||
			    info.samplerate != fInfo.samplerate) {
				*error = "it does not read back as written (" +
				         std::to_string(info.frames) + " of " +
				         std::to_string(fFramesWritten) + " frames)";
				ok = false;
			}
		}
	}
	if (!ok) {
		DiscardLocked();
		return false;
	}
	fFinished = true;
	return true;
}

bool SoundFileWriter::CheckTarget(std::string* error) const {
	std::lock_guard<std::mutex> lock(fLock);
	if (fStream)
		return true;
	struct stat status;
	if (lstat(fPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
		*error = "a folder is in the way";
		return false;
	}
	std::string directory = std::filesystem::path(fPath).parent_path().string();
	if (directory.empty())
		directory = ".";
	if (stat(directory.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
		*error = "its folder is gone";
		return false;
	}
	return true;
}

bool SoundFileWriter::Publish(std::string* error) {
	std::lock_guard<std::mutex> lock(fLock);
	if (fDone || !fFinished) {
		*error = "the file is not finished";
		return false;
	}
	bool ok = true;
	if (fStream) {
		// Nothing to name; a spooled stream goes out now.
		if (fSpoolTo >= 0)
			ok = CopySpoolLocked(error);
	} else if (!fTemporaryPath.empty()) {
		if (rename(fTemporaryPath.c_str(), fPath.c_str()) != 0) {
			*error = strerror(errno);
			ok = false;
		} else {
			forget_temporary(fTemporaryPath);
			fTemporaryPath.clear();
		}
	} else {
		// A nameless file can only be linked to a name that is free: a
		// hidden one, which then replaces the final name in one step.
		std::string procPath = "/proc/self/fd/" + std::to_string(fFD);
		std::string prefix = temporary_prefix(fPath);
		std::string linked;
		int result = -1;
		for (int attempt = 0; attempt < 100 && result != 0; attempt++) {
			linked = prefix + random_suffix();
			result = linkat(AT_FDCWD, procPath.c_str(), AT_FDCWD,
			                linked.c_str(), AT_SYMLINK_FOLLOW);
			if (result != 0 && errno != EEXIST)
				break;
		}
		if (result != 0) {
			*error = strerror(errno);
			ok = false;
		} else if (rename(linked.c_str(), fPath.c_str()) != 0) {
			*error = strerror(errno);
			unlink(linked.c_str());
			ok = false;
		}
	}
	if (!ok) {
		DiscardLocked();
		return false;
	}
	close(fFD);
	fFD = -1;
	fDone = true;
	return true;
}

bool SoundFileWriter::Commit(std::string* error) {
	if (!Finish(error))
		return false;
	if (!CheckTarget(error)) {
		Discard();
		return false;
	}
	return Publish(error);
}

void SoundFileWriter::Discard() {
	std::lock_guard<std::mutex> lock(fLock);
	DiscardLocked();
}

void SoundFileWriter::DiscardLocked() {
	if (fDone)
		return;
	CloseLocked();
	if (!fTemporaryPath.empty()) {
		unlink(fTemporaryPath.c_str());
		forget_temporary(fTemporaryPath);
	}
	fDone = true;
}

bool SoundFileWriter::CopySpoolLocked(std::string* error) {
	if (lseek(fFD, 0, SEEK_SET) != 0) {
		*error = strerror(errno);
		return false;
	}
	std::vector<char> block(1 << 16);
	for (;;) {
		ssize_t got = read(fFD, block.data(), block.size());
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0) {
			*error = strerror(errno);
			return false;
		}
		if (got == 0)
			break;
		for (ssize_t at = 0; at < got;) {
			ssize_t written =
			    write(fSpoolTo, block.data() + at, size_t(got - at));
			if (written < 0 && errno == EINTR)
				continue;
			if (written <= 0) {
				*error = strerror(errno);
				return false;
			}
			at += written;
		}
	}
	close(fSpoolTo);
	fSpoolTo = -1;
	return true;
}

void SoundFileWriter::CloseLocked() {
	if (fSpoolTo >= 0)
		close(fSpoolTo);
	fSpoolTo = -1;
	if (fFile != NULL)
		sf_close(fFile);
	fFile = NULL;
	if (fFD >= 0)
		close(fFD);
	fFD = -1;
}
