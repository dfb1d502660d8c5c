// Sound files through libsndfile, for the host's file source and file sink.
//
// Samples travel in the file's own kind, so that a stream copied from one
// file to another of the same kind is exact: files of 16 bits or fewer per
// sample (8- and 16-bit PCM, A-law, µ-law, the ADPCMs) are read as 16-bit
// integers (B_AUDIO_SHORT), 24- and 32-bit PCM as 32-bit integers
// (B_AUDIO_INT), and everything else (float, double, Vorbis, Opus, MP3) as
// 32-bit floats (B_AUDIO_FLOAT). A writer stores the samples in the subtype
// it is asked for when its file type can hold it, and otherwise in the
// nearest one the type can.
//
// A reader is used by one thread at a time. A writer may be called from any
// thread; a lock inside keeps its calls apart.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <sndfile.h>

#include "SupportDefs.h"

// The stream sample format (media_raw_audio_format::B_AUDIO_SHORT, _INT or
// _FLOAT) that carries samples of libsndfile subtype `subtype` exactly.
uint32 stream_sample_format_for(int subtype);
// Bytes per sample of a stream sample format.
size_t stream_sample_size(uint32 sampleFormat);
// "16-bit", "32-bit", "float".
const char* stream_sample_format_name(uint32 sampleFormat);
// libsndfile's name of a subtype ("Signed 16 bit PCM").
std::string sound_file_subtype_name(int subtype);

// The libsndfile major format named by the extension of `path` ("a.flac":
// SF_FORMAT_FLAC), with the subtype it prefers (0: none), or 0 when the
// extension names no type libsndfile writes.
int sound_file_type_for(const std::string& path, int* preferredSubtype = NULL);
// The extensions sound_file_type_for knows, for messages: "wav, flac, ...".
std::string sound_file_known_extensions();

class SoundFileReader {
public:
	// Opens `path` for reading. NULL, with the reason in `*error`, when the
	// file is missing, cannot be read, or is not a sound file libsndfile
	// knows.
	static std::unique_ptr<SoundFileReader> Open(const std::string& path,
	                                             std::string* error);
	~SoundFileReader();

	const std::string& Path() const { return fPath; }
	int Rate() const { return fInfo.samplerate; }
	int Channels() const { return fInfo.channels; }
	// Frames in the file, or -1 when libsndfile cannot tell.
	int64 Frames() const;
	// SF_FORMAT_* major type and subtype.
	int Type() const { return fInfo.format & SF_FORMAT_TYPEMASK; }
	int Subtype() const { return fInfo.format & SF_FORMAT_SUBMASK; }
	uint32 SampleFormat() const { return fSampleFormat; }

	// Reads up to `frames` frames into `data` in SampleFormat(). Returns the
	// frames read, fewer than asked only at the end of the file, or -1 with
	// the reason in `*error` when the file could not be decoded.
	int64 Read(void* data, int64 frames, std::string* error);

private:
	SoundFileReader(const std::string& path, int fd, SNDFILE* file,
	                const SF_INFO& info);
	SoundFileReader(const SoundFileReader&) = delete;
	SoundFileReader& operator=(const SoundFileReader&) = delete;

	std::string fPath;
	int fFD;
	SNDFILE* fFile;
	SF_INFO fInfo;
	uint32 fSampleFormat;
};

class SoundFileWriter {
public:
	// Makes a temporary file beside `path` (same directory, hidden name) and
	// opens it for `channels` channels at `rate` in the type that the
	// extension of `path` names, storing samples of `sampleFormat` in
	// `subtype` when that type can hold it (0: the natural subtype for the
	// sample format). NULL, with the reason in `*error`, when the file cannot
	// be made. `*note` receives a line when the samples cannot be stored
	// exactly in that type.
	static std::unique_ptr<SoundFileWriter>
	Create(const std::string& path, uint32 sampleFormat, int channels, int rate,
	       int subtype, std::string* error, std::string* note);
	// Discards the file unless it was committed.
	~SoundFileWriter();

	const std::string& Path() const { return fPath; }
	const std::string& TemporaryPath() const { return fTemporaryPath; }
	int Subtype() const { return fInfo.format & SF_FORMAT_SUBMASK; }

	// Appends `frames` frames of the sample format given at creation. False,
	// with the reason in `*error`, when they could not all be written or the
	// file is already closed.
	bool Write(const void* data, int64 frames, std::string* error);
	// Closes the file, flushes it to the disk and renames it to its final
	// name. False, with the reason in `*error`, when any of that failed; the
	// temporary is then removed.
	bool Commit(std::string* error);
	// Closes and removes the temporary file. Safe to call more than once.
	void Discard();

private:
	SoundFileWriter(const std::string& path, const std::string& temporary,
	                int fd, SNDFILE* file, const SF_INFO& info,
	                uint32 sampleFormat);
	SoundFileWriter(const SoundFileWriter&) = delete;
	SoundFileWriter& operator=(const SoundFileWriter&) = delete;
	void CloseLocked();

	std::mutex fLock;
	std::string fPath;
	std::string fTemporaryPath;
	int fFD;
	SNDFILE* fFile;
	SF_INFO fInfo;
	uint32 fSampleFormat;
	bool fDone;
};
