// What the sound file writer takes from the tables of types and subtypes
// (SoundFileFormats.cpp) beyond the functions SoundFile.h declares: which
// subtype suits a stream, what a subtype costs in the file, and what a type
// can hold. Plain functions over libsndfile's tables; any thread.
#pragma once

#include <string>

#include "SoundFile.h"

namespace sound_file {

// The subtype that stores samples of stream sample format `sampleFormat`
// exactly (SF_FORMAT_PCM_16, _PCM_32 or _FLOAT).
int natural_subtype(uint32 sampleFormat);
// Whether libsndfile can write `format` (type | subtype) with `channels`
// channels at `rate`.
bool format_fits(int format, int channels, int rate);
// Subtypes whose samples come back other than they went in.
bool is_lossy(int subtype);
// Major types whose sizes are not counted in 32 bits, or not at all.
bool has_no_size_limit(int type);
// Bytes a sample of `subtype` takes in the file; for the compressed ones,
// the stream's sample size, which is at least as much.
uint64 stored_sample_size(int subtype, uint32 sampleFormat);
// The subtype the first extension that names major type `type` prefers
// (0: none).
int preferred_subtype_of(int type);
// The subtype a writer of `type` stores samples of `sampleFormat` in: the
// one asked for (`subtype`, 0 for the natural one) when the type can hold
// it, else the nearest one, with a note naming `path`; 0, with the reason
// in `*error`, when the type holds none for this stream. `preferred` is
// the subtype the extension prefers.
int choose_subtype(const std::string& path, int type, int preferred,
                   uint32 sampleFormat, int channels, int rate, int subtype,
                   std::string* error, std::string* note);

} // namespace sound_file
