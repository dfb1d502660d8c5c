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
// A writer makes its file without a name (O_TMPFILE) in the folder of the
// final name, and names it only when it is committed, so that a process that
// dies (even by SIGKILL) leaves nothing behind. Where the file system cannot
// make nameless files it falls back to a hidden temporary name beside the
// final one (`.NAME.partial-XXXXXX`, the name cut short where need be), which
// remove_sound_file_temporaries() removes.
//
// A reader is used by one thread at a time. A writer may be called from any
// thread; a lock inside keeps its calls apart.
//
// The tables of types and subtypes are in SoundFileFormats.cpp, the reader
// in SoundFileReader.cpp, the writer with its temporary files and commit in
// SoundFileWriter.cpp.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include <sndfile.h>
#include <sys/types.h>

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
// The same for a bare extension ("flac"), as --type names one.
int sound_file_type_named(const std::string& extension,
                          int* preferredSubtype = NULL);
// The extensions sound_file_type_for knows, for messages: "wav, flac, ...".
std::string sound_file_known_extensions();

// Removes every temporary file with a name that a writer still holds. Any
// thread; for a process about to end at once.
void remove_sound_file_temporaries();

// The most bytes of samples that a file type with 32-bit size fields is
// given (WAV, AIFF, AU, ...): 4 GiB less room for the header.
constexpr uint64 kSoundFileHeaderLimit = 0xFFFFFFFFull - (1ull << 20);

class SoundFileReader {
public:
	// Opens `path` for reading; "-" is standard input, a pipe maybe, which
	// `streamType` (a libsndfile major type from --type, or 0) names. NULL,
	// with the reason in `*error`, when the file is missing, cannot be
	// read, or is not a sound file libsndfile knows, or is of a type that
	// libsndfile cannot read from a pipe.
	static std::unique_ptr<SoundFileReader> Open(const std::string& path,
	                                             std::string* error,
	                                             int streamType = 0);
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
	// The file's device and inode, to tell whether another name is the
	// same file.
	dev_t Device() const { return fDevice; }
	ino_t Inode() const { return fInode; }
	// True when the header promises more samples than the file holds (a
	// file cut short): libsndfile then reads what is there.
	bool CutShort() const { return fCutShort; }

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
	dev_t fDevice;
	ino_t fInode;
	bool fCutShort;
};

class SoundFileWriter {
public:
	// Makes a nameless file in the folder of `path` (see above) and opens
	// it for `channels` channels at `rate` in the type that the extension of
	// `path` names, storing samples of `sampleFormat` in `subtype` when that
	// type can hold it (0: the natural subtype for the sample format). A WAV
	// file is written so that it becomes RF64 should it outgrow 4 GiB, and
	// stays a plain WAV otherwise; other types whose header counts in 32
	// bits take at most `byteLimit` bytes of samples (see MaxFrames). A file
	// that replaces an existing one keeps that file's permissions. NULL,
	// with the reason in `*error`, when the file cannot be made. `*note`
	// receives a line when the samples cannot be stored exactly in that
	// type.
	static std::unique_ptr<SoundFileWriter>
	Create(const std::string& path, uint32 sampleFormat, int channels, int rate,
	       int subtype, std::string* error, std::string* note,
	       uint64 byteLimit = kSoundFileHeaderLimit);
	// Writes to standard output (a pipe, say) in libsndfile major type
	// `type`, as Create chooses the subtype. Where libsndfile can write
	// the type there as it goes (a file; a pipe for AU and the other types
	// whose header needs no sizes) it does; otherwise (WAV, FLAC, ... to a
	// pipe) the stream is held in a nameless temporary file and goes out
	// whole, once read back, when it is committed.
	static std::unique_ptr<SoundFileWriter>
	CreateOnStandardOutput(int type, uint32 sampleFormat, int channels,
	                       int rate, int subtype, std::string* error,
	                       std::string* note);
	// Discards the file unless it was committed.
	~SoundFileWriter();
	// Whether it writes to standard output rather than to a file.
	bool OnStandardOutput() const { return fStream; }

	const std::string& Path() const { return fPath; }
	// The hidden name of the file while it is written, or empty while it
	// has none (the usual case).
	const std::string& TemporaryPath() const { return fTemporaryPath; }
	int Subtype() const { return fInfo.format & SF_FORMAT_SUBMASK; }
	// The SF_FORMAT_* major type libsndfile writes (SF_FORMAT_RF64 for a
	// WAV that may outgrow 4 GiB), and whether libsndfile turns that into a
	// plain WAV when it stays smaller.
	int Container() const { return fInfo.format & SF_FORMAT_TYPEMASK; }
	bool DowngradesToWav() const { return fDowngrade; }
	// True when the file stores the samples it is given exactly: the
	// subtype asked for, and not a lossy one.
	bool Exact() const { return fExact; }
	// The most frames the file type can hold, or -1 when it has no limit.
	int64 MaxFrames() const { return fMaxFrames; }
	// The most frames a header that counts 32 bits holds (a WAV beyond
	// them becomes RF64).
	int64 HeaderFrames() const { return fHeaderFrames; }

	// Appends `frames` frames of the sample format given at creation. False,
	// with the reason in `*error`, when they could not all be written, the
	// file type cannot hold that many, or the file is already closed.
	bool Write(const void* data, int64 frames, std::string* error);

	// Committing in steps, so that a job with several files can check all
	// of them before it gives any its final name:
	// Finish closes the file, flushes it to the disk and checks that it
	// reads back with every frame written. False, with the reason in
	// `*error`, when any of that failed; the file is then discarded.
	bool Finish(std::string* error);
	// Whether the final name can take the finished file now: its folder is
	// there and no folder stands at the name. Changes nothing.
	bool CheckTarget(std::string* error) const;
	// Gives the finished file its final name, replacing what was there.
	// False, with the reason, when that failed; the file is then discarded.
	bool Publish(std::string* error);
	// Finish, CheckTarget and Publish in one.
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
	bool CopySpoolLocked(std::string* error);
	void DiscardLocked();

	mutable std::mutex fLock;
	std::string fPath;
	std::string fTemporaryPath;
	int fFD;
	SNDFILE* fFile;
	SF_INFO fInfo;
	uint32 fSampleFormat;
	bool fDowngrade = false;
	bool fExact = true;
	bool fCheckFrames = true;
	int64 fMaxFrames = -1;
	int64 fHeaderFrames = -1;
	int64 fFramesWritten = 0;
	bool fFinished = false;
	bool fDone = false;
	bool fStream = false;
	// Standard output, for a stream spooled into the file until it is
	// complete; else -1.
	int fSpoolTo = -1;
};
