// Counting a stream: see StreamTally.h. Add runs on the owning node's
// control thread; everything else on any thread.
#include "StreamTally.h"

#include "OS.h"

uint64 fnv1a64(uint64 hash, const void* data, size_t size) {
	const uint8* bytes = static_cast<const uint8*>(data);
	for (size_t i = 0; i < size; i++) {
		hash ^= bytes[i];
		hash *= 0x100000001b3ull;
	}
	return hash;
}

void StreamTally::Add(const void* data, size_t size) {
	// One writer: a plain load and store keep the checksum consistent.
	fChecksum.store(
	    fnv1a64(fChecksum.load(std::memory_order_relaxed), data, size),
	    std::memory_order_release);
	fBytes.fetch_add(static_cast<int64>(size), std::memory_order_release);
	fLastAdded.store(system_time(), std::memory_order_release);
	fBuffers.fetch_add(1, std::memory_order_release);
}

void StreamTally::Fail(const std::string& reason, bool fileError) {
	std::lock_guard<std::mutex> lock(fLock);
	if (!fFailure.empty())
		return;
	fFailure = reason;
	fFileError = fileError;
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
}
