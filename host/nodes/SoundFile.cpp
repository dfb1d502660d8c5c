// Reading and writing sound files with libsndfile; see SoundFile.h for the
// sample formats and the threads.
#include "SoundFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "MediaDefs.h"

namespace {

typedef media_raw_audio_format raw;

struct extension_type {
	const char* extension;
	int type;
	int subtype;
};

// The common names first, so that ".wav" means Microsoft WAV and ".opus"
// means Opus in Ogg; then whatever else libsndfile lists.
const extension_type kExtensions[] = {
    {"wav", SF_FORMAT_WAV, 0},
    {"wave", SF_FORMAT_WAV, 0},
    {"flac", SF_FORMAT_FLAC, 0},
    {"aif", SF_FORMAT_AIFF, 0},
    {"aiff", SF_FORMAT_AIFF, 0},
    {"aifc", SF_FORMAT_AIFF, 0},
    {"ogg", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"oga", SF_FORMAT_OGG, SF_FORMAT_VORBIS},
    {"opus", SF_FORMAT_OGG, SF_FORMAT_OPUS},
    {"mp3", SF_FORMAT_MPEG, SF_FORMAT_MPEG_LAYER_III},
    {"au", SF_FORMAT_AU, 0},
    {"snd", SF_FORMAT_AU, 0},
    {"caf", SF_FORMAT_CAF, 0},
    {"w64", SF_FORMAT_W64, 0},
    {"rf64", SF_FORMAT_RF64, 0},
};

std::string lower_extension(const std::string& path) {
	std::string extension = std::filesystem::path(path).extension().string();
	if (!extension.empty() && extension[0] == '.')
		extension.erase(0, 1);
	for (char& c : extension)
		c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
	return extension;
}

int natural_subtype(uint32 sampleFormat) {
	switch (sampleFormat) {
	case raw::B_AUDIO_SHORT:
		return SF_FORMAT_PCM_16;
	case raw::B_AUDIO_INT:
		return SF_FORMAT_PCM_32;
	default:
		return SF_FORMAT_FLOAT;
	}
}

bool format_fits(int format, int channels, int rate) {
	SF_INFO info = {};
	info.format = format;
	info.channels = channels;
	info.samplerate = rate;
	return sf_format_check(&info) != 0;
}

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

// Subtypes whose samples come back other than they went in.
bool is_lossy(int subtype) {
	switch (subtype) {
	case SF_FORMAT_VORBIS:
	case SF_FORMAT_OPUS:
	case SF_FORMAT_MPEG_LAYER_I:
	case SF_FORMAT_MPEG_LAYER_II:
	case SF_FORMAT_MPEG_LAYER_III:
		return true;
	default:
		return false;
	}
}

// Major types whose sizes are not counted in 32 bits, or not at all.
bool has_no_size_limit(int type) {
	switch (type) {
	case SF_FORMAT_W64:
	case SF_FORMAT_RF64:
	case SF_FORMAT_CAF:
	case SF_FORMAT_FLAC:
	case SF_FORMAT_OGG:
	case SF_FORMAT_MPEG:
		return true;
	default:
		return false;
	}
}

// Bytes a sample of `subtype` takes in the file; for the compressed ones,
// the stream's sample size, which is at least as much.
uint64 stored_sample_size(int subtype, uint32 sampleFormat) {
	switch (subtype) {
	case SF_FORMAT_PCM_S8:
	case SF_FORMAT_PCM_U8:
	case SF_FORMAT_ULAW:
	case SF_FORMAT_ALAW:
		return 1;
	case SF_FORMAT_PCM_16:
		return 2;
	case SF_FORMAT_PCM_24:
		return 3;
	case SF_FORMAT_PCM_32:
	case SF_FORMAT_FLOAT:
		return 4;
	case SF_FORMAT_DOUBLE:
		return 8;
	default:
		return std::max<uint64>(sampleFormat & raw::B_AUDIO_SIZE_MASK, 1);
	}
}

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

uint32 stream_sample_format_for(int subtype) {
	switch (subtype) {
	case SF_FORMAT_PCM_S8:
	case SF_FORMAT_PCM_U8:
	case SF_FORMAT_PCM_16:
	case SF_FORMAT_ULAW:
	case SF_FORMAT_ALAW:
	case SF_FORMAT_IMA_ADPCM:
	case SF_FORMAT_MS_ADPCM:
	case SF_FORMAT_GSM610:
	case SF_FORMAT_VOX_ADPCM:
	case SF_FORMAT_NMS_ADPCM_16:
	case SF_FORMAT_NMS_ADPCM_24:
	case SF_FORMAT_NMS_ADPCM_32:
	case SF_FORMAT_G721_32:
	case SF_FORMAT_G723_24:
	case SF_FORMAT_G723_40:
	case SF_FORMAT_DWVW_12:
	case SF_FORMAT_DWVW_16:
	case SF_FORMAT_DPCM_8:
	case SF_FORMAT_DPCM_16:
	case SF_FORMAT_ALAC_16:
		return raw::B_AUDIO_SHORT;
	case SF_FORMAT_PCM_24:
	case SF_FORMAT_PCM_32:
	case SF_FORMAT_DWVW_24:
	case SF_FORMAT_ALAC_20:
	case SF_FORMAT_ALAC_24:
	case SF_FORMAT_ALAC_32:
		return raw::B_AUDIO_INT;
	default:
		return raw::B_AUDIO_FLOAT;
	}
}

size_t stream_sample_size(uint32 sampleFormat) {
	return sampleFormat & raw::B_AUDIO_SIZE_MASK;
}

const char* stream_sample_format_name(uint32 sampleFormat) {
	switch (sampleFormat) {
	case raw::B_AUDIO_SHORT:
		return "16-bit";
	case raw::B_AUDIO_INT:
		return "32-bit";
	case raw::B_AUDIO_FLOAT:
		return "float";
	default:
		return "?";
	}
}

std::string sound_file_subtype_name(int subtype) {
	SF_FORMAT_INFO info = {};
	info.format = subtype;
	if (sf_command(NULL, SFC_GET_FORMAT_INFO, &info, sizeof(info)) != 0 ||
	    info.name == NULL) {
		char text[32];
		snprintf(text, sizeof(text), "subtype 0x%x", subtype);
		return text;
	}
	return info.name;
}

int sound_file_type_named(const std::string& extension,
                          int* preferredSubtype) {
	return sound_file_type_for("stream." + extension, preferredSubtype);
}

int sound_file_type_for(const std::string& path, int* preferredSubtype) {
	std::string extension = lower_extension(path);
	if (preferredSubtype != NULL)
		*preferredSubtype = 0;
	if (extension.empty())
		return 0;
	for (const extension_type& known : kExtensions) {
		if (extension == known.extension) {
			if (preferredSubtype != NULL)
				*preferredSubtype = known.subtype;
			return known.type;
		}
	}
	int count = 0;
	sf_command(NULL, SFC_GET_FORMAT_MAJOR_COUNT, &count, sizeof(count));
	for (int i = 0; i < count; i++) {
		SF_FORMAT_INFO info = {};
		info.format = i;
		if (sf_command(NULL, SFC_GET_FORMAT_MAJOR, &info, sizeof(info)) != 0)
			continue;
		// Headerless files could not be read back; leave them out.
		if (info.extension != NULL && extension == info.extension &&
		    info.format != SF_FORMAT_RAW)
			return info.format;
	}
	return 0;
}

std::string sound_file_known_extensions() {
	std::string list;
	for (const extension_type& known : kExtensions) {
		if (!list.empty())
			list += ", ";
		list += known.extension;
	}
	return list;
}

namespace {

// The subtype a writer of `type` stores samples of `sampleFormat` in: the
// one asked for when the type can hold it, else the nearest one, with a
// note; 0, with the reason, when the type holds none for this stream.
int choose_subtype(const std::string& path, int type, int preferred,
                   uint32 sampleFormat, int channels, int rate, int subtype,
                   std::string* error, std::string* note) {
	// The subtype asked for, then the one natural to the samples, then the
	// one the extension prefers, then the nearest lossless ones, then
	// anything libsndfile can put in this type.
	const int wanted = subtype != 0 ? subtype : natural_subtype(sampleFormat);
	std::vector<int> candidates = {wanted, natural_subtype(sampleFormat)};
	if (preferred != 0)
		candidates.push_back(preferred);
	for (int fallback : {SF_FORMAT_FLOAT, SF_FORMAT_PCM_32, SF_FORMAT_PCM_24,
	                     SF_FORMAT_PCM_16, SF_FORMAT_PCM_S8, SF_FORMAT_PCM_U8})
		candidates.push_back(fallback);
	int count = 0;
	sf_command(NULL, SFC_GET_FORMAT_SUBTYPE_COUNT, &count, sizeof(count));
	for (int i = 0; i < count; i++) {
		SF_FORMAT_INFO info = {};
		info.format = i;
		if (sf_command(NULL, SFC_GET_FORMAT_SUBTYPE, &info, sizeof(info)) == 0)
			candidates.push_back(info.format);
	}
	int chosen = 0;
	for (int candidate : candidates) {
		if (format_fits(type | candidate, channels, rate)) {
			chosen = candidate;
			break;
		}
	}
	if (chosen == 0) {
		*error = "this file type cannot hold " + std::to_string(channels) +
		         " channels at " + std::to_string(rate) + " Hz";
		return 0;
	}
	if (chosen != wanted) {
		*note = path + ": this file type cannot hold " +
		        sound_file_subtype_name(wanted) + " samples; writing " +
		        sound_file_subtype_name(chosen) + " instead (not exact)";
	}
	return chosen;
}

} // namespace

// #pragma mark - SoundFileReader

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
	if (fstat(fd, &status) != 0 || S_ISDIR(status.st_mode)) {
		*error = S_ISDIR(status.st_mode) ? strerror(EISDIR) : strerror(errno);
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

// #pragma mark - SoundFileWriter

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

	int chosen = choose_subtype(path, type, preferred, sampleFormat, channels,
	                            rate, subtype, error, note);
	if (chosen == 0)
		return NULL;
	const int wanted = subtype != 0 ? subtype : natural_subtype(sampleFormat);
	// A WAV is written as RF64, which libsndfile turns back into a plain
	// WAV on closing unless it outgrew the 4 GiB that a WAV header counts.
	int container = type;
	bool downgrade = false;
	if (type == SF_FORMAT_WAV &&
	    format_fits(SF_FORMAT_RF64 | chosen, channels, rate)) {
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
	writer->fExact = chosen == wanted && !is_lossy(chosen);
	writer->fCheckFrames = !is_lossy(chosen);
	uint64 frameBytes = static_cast<uint64>(channels) *
	                    stored_sample_size(chosen, sampleFormat);
	writer->fHeaderFrames =
	    static_cast<int64>(kSoundFileHeaderLimit / frameBytes);
	if (!has_no_size_limit(container))
		writer->fMaxFrames = static_cast<int64>(byteLimit / frameBytes);
	return writer;
}

std::unique_ptr<SoundFileWriter> SoundFileWriter::CreateOnStandardOutput(
    int type, uint32 sampleFormat, int channels, int rate, int subtype,
    std::string* error, std::string* note) {
	const std::string label = "standard output";
	int preferred = 0;
	for (const extension_type& known : kExtensions) {
		if (known.type == type) {
			preferred = known.subtype;
			break;
		}
	}
	std::string why;
	int chosen = choose_subtype(label, type, preferred, sampleFormat, channels,
	                            rate, subtype, &why, note);
	if (chosen == 0) {
		*error = why;
		return NULL;
	}
	const int wanted = subtype != 0 ? subtype : natural_subtype(sampleFormat);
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
	writer->fExact = chosen == wanted && !is_lossy(chosen);
	writer->fCheckFrames = spoolTo >= 0 && !is_lossy(chosen);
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
