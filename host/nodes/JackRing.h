// A single-producer, single-consumer ring of bytes, of fixed size, without
// locks: how a JACK endpoint hands audio between JACK's real-time thread and
// its node's control thread. One thread writes, one other thread reads; no
// call allocates, blocks or makes a system call once the ring is made.
//
// The indices are 64-bit counts of the bytes ever written and read, so that
// a full ring and an empty one are told apart without a spare byte; the
// writer publishes its index with release order after copying the bytes,
// and the reader its own after copying them out, so each side sees whole
// data up to the index it loads with acquire order.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <memory>

#include "SupportDefs.h"

class JackRing {
public:
	// Holds at least `capacity` bytes (rounded up to a power of two).
	explicit JackRing(size_t capacity) {
		size_t size = 64;
		while (size < capacity)
			size *= 2;
		fSize = size;
		fData = std::make_unique<uint8[]>(size);
	}
	JackRing(const JackRing&) = delete;
	JackRing& operator=(const JackRing&) = delete;

	size_t Capacity() const { return fSize; }

	// Writer only.
	size_t WriteSpace() const {
		return fSize -
		       static_cast<size_t>(fWritten.load(std::memory_order_relaxed) -
		                           fRead.load(std::memory_order_acquire));
	}
	// Writes all of `size` bytes, or nothing when they do not fit.
	bool Write(const void* data, size_t size) {
		if (size > WriteSpace())
			return false;
		uint64 at = fWritten.load(std::memory_order_relaxed);
		CopyIn(at, data, size);
		fWritten.store(at + size, std::memory_order_release);
		return true;
	}

	// Reader only.
	size_t ReadSpace() const {
		return static_cast<size_t>(fWritten.load(std::memory_order_acquire) -
		                           fRead.load(std::memory_order_relaxed));
	}
	// Copies `size` bytes out without taking them; false when fewer are
	// there.
	bool Peek(void* data, size_t size) const {
		if (size > ReadSpace())
			return false;
		CopyOut(fRead.load(std::memory_order_relaxed), data, size);
		return true;
	}
	// Takes `size` bytes, copying them to `data` unless it is NULL.
	bool Read(void* data, size_t size) {
		if (size > ReadSpace())
			return false;
		uint64 at = fRead.load(std::memory_order_relaxed);
		if (data != NULL)
			CopyOut(at, data, size);
		fRead.store(at + size, std::memory_order_release);
		return true;
	}

private:
	void CopyIn(uint64 at, const void* data, size_t size) {
		size_t offset = static_cast<size_t>(at & (fSize - 1));
		size_t first = std::min(size, fSize - offset);
		memcpy(fData.get() + offset, data, first);
		memcpy(fData.get(), static_cast<const uint8*>(data) + first,
		       size - first);
	}
	void CopyOut(uint64 at, void* data, size_t size) const {
		size_t offset = static_cast<size_t>(at & (fSize - 1));
		size_t first = std::min(size, fSize - offset);
		memcpy(data, fData.get() + offset, first);
		memcpy(static_cast<uint8*>(data) + first, fData.get(), size - first);
	}

	size_t fSize;
	std::unique_ptr<uint8[]> fData;
	// Apart, so that the two threads do not share a cache line.
	alignas(64) std::atomic<uint64> fWritten{0};
	alignas(64) std::atomic<uint64> fRead{0};
};

// What the endpoints put in their rings: records of interleaved float
// frames, each behind a header that says where on the JACK clock its first
// frame lies. A record's header goes in only with the whole record.
struct jack_record_header {
	int64 frame;
	uint32 frames;
	uint32 unused;
};

// The reading end of such a ring: the record being read, its header taken.
// Used by the ring's one reader only.
struct jack_record_reader {
	bool have = false;
	// The frame on the JACK clock of the record's next unread frame, and
	// how many of its frames are left.
	int64 frame = 0;
	int64 left = 0;

	// Takes the next record's header once the whole record is in the ring.
	bool TakeHeader(JackRing& ring, size_t frameBytes) {
		jack_record_header header;
		if (!ring.Peek(&header, sizeof(header)))
			return false;
		if (ring.ReadSpace() < sizeof(header) + header.frames * frameBytes)
			return false;
		ring.Read(NULL, sizeof(header));
		have = true;
		frame = header.frame;
		left = header.frames;
		return true;
	}
	// Drops `frames` frames of the record.
	void Skip(JackRing& ring, int64 frames, size_t frameBytes) {
		ring.Read(NULL, static_cast<size_t>(frames) * frameBytes);
		Advance(frames);
	}
	// Counts `frames` frames of the record as read.
	void Advance(int64 frames) {
		frame += frames;
		left -= frames;
		if (left <= 0)
			have = false;
	}
};
