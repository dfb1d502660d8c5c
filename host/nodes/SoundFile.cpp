// Reading and writing sound files with libsndfile; see SoundFile.h for the
// sample formats and the threads.
#include "SoundFile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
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

} // namespace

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

// #pragma mark - SoundFileReader

std::unique_ptr<SoundFileReader> SoundFileReader::Open(const std::string& path,
                                                       std::string* error) {
	int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
	if (fd < 0) {
		*error = strerror(errno);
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
		close(fd);
		return NULL;
	}
	std::unique_ptr<SoundFileReader> reader(
	    new SoundFileReader(path, fd, file, info));
	if (info.channels < 1 || info.samplerate < 1) {
		*error = "the file has no channels or no sample rate";
		return NULL;
	}
	return reader;
}

SoundFileReader::SoundFileReader(const std::string& path, int fd, SNDFILE* file,
                                 const SF_INFO& info)
    : fPath(path), fFD(fd), fFile(file), fInfo(info),
      fSampleFormat(stream_sample_format_for(info.format & SF_FORMAT_SUBMASK)) {
}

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
                        std::string* note) {
	struct stat status;
	if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
		*error = strerror(EISDIR);
		return NULL;
	}
	int preferred = 0;
	int type = sound_file_type_for(path, &preferred);
	if (type == 0) {
		*error =
		    "unknown sound file type (known: " + sound_file_known_extensions() +
		    ")";
		return NULL;
	}

	// The subtype asked for, then the one natural to the samples, then the
	// one the extension prefers, then the nearest lossless ones, then
	// anything libsndfile can put in this type.
	int wanted = subtype != 0 ? subtype : natural_subtype(sampleFormat);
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
		return NULL;
	}
	if (chosen != wanted) {
		*note = path + ": this file type cannot hold " +
		        sound_file_subtype_name(wanted) + " samples; writing " +
		        sound_file_subtype_name(chosen) + " instead (not exact)";
	}

	std::filesystem::path target(path);
	std::string directory = target.parent_path().string();
	std::string name = target.filename().string();
	if (name.empty()) {
		*error = strerror(EISDIR);
		return NULL;
	}
	std::string pattern = (directory.empty() ? "" : directory + "/") + "." +
	                      name + ".partial-XXXXXX";
	std::vector<char> temporary(pattern.begin(), pattern.end());
	temporary.push_back('\0');
	int fd = mkostemp(temporary.data(), O_CLOEXEC);
	if (fd < 0) {
		*error = strerror(errno);
		return NULL;
	}
	fchmod(fd, new_file_mode());

	SF_INFO info = {};
	info.format = type | chosen;
	info.channels = channels;
	info.samplerate = rate;
	SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
	if (file == NULL) {
		*error = sf_strerror(NULL);
		close(fd);
		unlink(temporary.data());
		return NULL;
	}
	// Floats out of range are clipped, not wrapped, when the file holds
	// integers.
	sf_command(file, SFC_SET_CLIPPING, NULL, SF_TRUE);
	return std::unique_ptr<SoundFileWriter>(new SoundFileWriter(
	    path, temporary.data(), fd, file, info, sampleFormat));
}

SoundFileWriter::SoundFileWriter(const std::string& path,
                                 const std::string& temporary, int fd,
                                 SNDFILE* file, const SF_INFO& info,
                                 uint32 sampleFormat)
    : fPath(path), fTemporaryPath(temporary), fFD(fd), fFile(file), fInfo(info),
      fSampleFormat(sampleFormat), fDone(false) {}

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
	if (written != frames) {
		*error = sf_strerror(fFile);
		return false;
	}
	return true;
}

bool SoundFileWriter::Commit(std::string* error) {
	std::lock_guard<std::mutex> lock(fLock);
	if (fDone) {
		*error = "the file is already closed";
		return false;
	}
	int status = fFile != NULL ? sf_close(fFile) : SF_ERR_NO_ERROR;
	fFile = NULL;
	if (status != SF_ERR_NO_ERROR) {
		*error = sf_error_number(status);
	} else if (fsync(fFD) != 0) {
		*error = strerror(errno);
		status = -1;
	}
	if (close(fFD) != 0 && status == SF_ERR_NO_ERROR) {
		*error = strerror(errno);
		status = -1;
	}
	fFD = -1;
	if (status == SF_ERR_NO_ERROR &&
	    rename(fTemporaryPath.c_str(), fPath.c_str()) != 0) {
		*error = strerror(errno);
		status = -1;
	}
	if (status != SF_ERR_NO_ERROR)
		unlink(fTemporaryPath.c_str());
	fDone = true;
	return status == SF_ERR_NO_ERROR;
}

void SoundFileWriter::Discard() {
	std::lock_guard<std::mutex> lock(fLock);
	if (fDone)
		return;
	CloseLocked();
	unlink(fTemporaryPath.c_str());
	fDone = true;
}

void SoundFileWriter::CloseLocked() {
	if (fFile != NULL)
		sf_close(fFile);
	fFile = NULL;
	if (fFD >= 0)
		close(fFD);
	fFD = -1;
}
