// Counting a stream: see StreamTally.h. Add runs on the owning node's
// control thread; everything else on any thread.
#include "StreamTally.h"

#include <algorithm>
#include <cmath>
#include <new>

#include <xxhash.h>

#include "OS.h"

struct StreamChecksum::state {
	XXH3_state_t* xxh3;
};

StreamChecksum::StreamChecksum() : fState(new state{XXH3_createState()}) {
	// Made once per node, before the stream: a failure here is out of
	// memory, as a failed new would be.
	if (fState->xxh3 == nullptr)
		throw std::bad_alloc();
	XXH3_64bits_reset(fState->xxh3);
}

StreamChecksum::~StreamChecksum() {
	XXH3_freeState(fState->xxh3);
}

void StreamChecksum::Add(const void* data, size_t size) {
	if (size > 0)
		XXH3_64bits_update(fState->xxh3, data, size);
}

uint64 StreamChecksum::Value() const {
	return XXH3_64bits_digest(fState->xxh3);
}

void StreamTally::NoteStart(bigtime_t startTime, double duration) {
	if (!fHasStart.load(std::memory_order_relaxed)) {
		fFirstStart.store(startTime, std::memory_order_release);
		fHasStart.store(true, std::memory_order_release);
	} else if (duration > 0) {
		// Start times are whole microseconds of a stream counted in frames:
		// each may be up to one off the exact time, so half a buffer tells
		// a gap from rounding.
		const double off = double(startTime) - fNextStart;
		const double tolerance = std::max(duration / 2, 2.0);
		if (off > tolerance) {
			const int64 missing =
			    std::max<int64>(std::llround(off / duration), 1);
			{
				std::lock_guard<std::mutex> lock(fLock);
				if (fGapList.size() < kKeptGaps)
					fGapList.push_back(
					    stream_gap{std::llround(fNextStart), startTime,
					               missing, duration});
			}
			fGaps.fetch_add(1, std::memory_order_release);
			fMissing.fetch_add(missing, std::memory_order_release);
		} else if (off < -tolerance) {
			fGaps.fetch_add(1, std::memory_order_release);
		}
	}
	fNextStart = double(startTime) + duration;
}

std::vector<stream_gap> StreamTally::GapList() const {
	std::lock_guard<std::mutex> lock(fLock);
	return fGapList;
}

void StreamTally::Add(const void* data, size_t size) {
	// One writer: it alone feeds the running checksum, and publishes its
	// value for the readers after every buffer.
	fRunning.Add(data, size);
	fChecksum.store(fRunning.Value(), std::memory_order_release);
	fBytes.fetch_add(static_cast<int64>(size), std::memory_order_release);
	fLastAdded.store(system_time(), std::memory_order_release);
	// Both sequentially consistent, as RingAt and the reader's look at
	// Buffers() after it: either this sees the count to ring at, or the
	// reader sees this buffer.
	const int64 count = fBuffers.fetch_add(1, std::memory_order_seq_cst) + 1;
	if (count == fRingAt.load(std::memory_order_seq_cst))
		Ring();
}

void StreamTally::Fail(const std::string& reason, bool fileError) {
	{
		std::lock_guard<std::mutex> lock(fLock);
		if (!fFailure.empty())
			return;
		fFailure = reason;
		fFileError = fileError;
	}
	Ring();
}

bool StreamTally::Failed() const {
	std::lock_guard<std::mutex> lock(fLock);
	return !fFailure.empty();
}

bool StreamTally::FileError() const {
	std::lock_guard<std::mutex> lock(fLock);
	return fFileError;
}

std::string StreamTally::Failure() const {
	std::lock_guard<std::mutex> lock(fLock);
	return fFailure;
}

void SourceTally::AddLateNotice(bigtime_t howMuch) {
	fLateNotices.fetch_add(1, std::memory_order_release);
	fLateTotal.fetch_add(howMuch, std::memory_order_release);
}

void SourceTally::NoteSendAhead(bigtime_t allowance, bigtime_t ahead) {
	fSendAhead.store(allowance, std::memory_order_release);
	if (allowance > fLargestSendAhead.load(std::memory_order_relaxed))
		fLargestSendAhead.store(allowance, std::memory_order_release);
	if (ahead < fLeastAhead.load(std::memory_order_relaxed))
		fLeastAhead.store(ahead, std::memory_order_release);
}

void SourceTally::AddFrames(int64 frames) {
	fFrames.fetch_add(frames, std::memory_order_release);
}

void SourceTally::SetStarted(bigtime_t streamStart) {
	fStreamStart.store(streamStart, std::memory_order_release);
	fNextStart.store(streamStart, std::memory_order_release);
	fStarted.store(true, std::memory_order_release);
}

void SourceTally::SetNextStartTime(bigtime_t startTime) {
	fNextStart.store(startTime, std::memory_order_release);
}

void SourceTally::SetFinished() {
	fFinished.store(true, std::memory_order_release);
	Ring();
}
