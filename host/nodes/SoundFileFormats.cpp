// The sound file types and sample subtypes velmor knows: which extension
// names which libsndfile type, which stream sample format carries a subtype
// exactly, and which subtype a writer stores a stream in. Plain functions
// over libsndfile's tables; any thread.
#include "SoundFileFormats.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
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

} // namespace

namespace sound_file {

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

int preferred_subtype_of(int type) {
	for (const extension_type& known : kExtensions) {
		if (known.type == type)
			return known.subtype;
	}
	return 0;
}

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

} // namespace sound_file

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

int sound_file_type_named(const std::string& extension, int* preferredSubtype) {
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
