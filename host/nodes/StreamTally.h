// What a host node counts of the stream it sends or receives: buffers,
// bytes, a running checksum of the bytes in order (64-bit XXH3, from
// libxxhash, which hashes at memory speed), and the first failure it met. The
// node's control thread writes it; the host reads it from its own thread while
// the stream runs and after the node is gone, which is why the host and the
// node share it.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "SupportDefs.h"

// A gap a sink found: the start time the buffer should have had, the one it
// had, the buffers that would fill the gap, and a buffer's duration, µs.
struct stream_gap {
	bigtime_t expected;
	bigtime_t actual;
	int64 missing;
	double duration;
};

// A running 64-bit XXH3 of bytes fed in order: the same bytes give the same
// value however they were split into pieces. One thread feeds it.
class StreamChecksum {
public:
	StreamChecksum();
	~StreamChecksum();
	StreamChecksum(const StreamChecksum&) = delete;
	StreamChecksum& operator=(const StreamChecksum&) = delete;

	void Add(const void* data, size_t size);
	// The checksum of everything added so far.
	uint64 Value() const;

private:
	struct state;
	std::unique_ptr<state> fState;
};

class StreamTally {
public:
	StreamTally() = default;
	StreamTally(const StreamTally&) = delete;
	StreamTally& operator=(const StreamTally&) = delete;

	// The owning node's control thread: one more buffer of `size` bytes.
	void Add(const void* data, size_t size);
	// The owning node's control thread, before Add: the buffer about to be
	// added starts at `startTime` and lasts `duration` µs (0 when unknown).
	// Each buffer should start where the one before ended; one that starts
	// later is a gap, counted with the buffers that would fill it, and one
	// that starts earlier (out of order, or repeated) is a gap of none.
	void NoteStart(bigtime_t startTime, double duration);
	// Any thread: the sink's connection was taken down by its producer (or
	// for it, when the producer's program ended), not by the host.
	void SetDisconnected() {
		fDisconnected.store(true, std::memory_order_release);
		Ring();
	}

	// Any thread: records why the stream failed; the first reason stays.
	// `fileError` tells that a file could not be read or written.
	void Fail(const std::string& reason, bool fileError = false);

	// Before the node runs: what tells the host that the stream may have
	// come to an end, so that it need not keep looking. It is called on the
	// thread of the change, and must not block: when the buffers reach the
	// count given to RingAt, at the first failure, and when a source
	// finishes.
	void SetBell(std::function<void()> bell) { fBell = std::move(bell); }
	// Any thread: the buffer count that rings the bell; none at first. A
	// count already reached does not ring: whoever sets it looks at
	// Buffers() after.
	void RingAt(int64 buffers) {
		fRingAt.store(buffers, std::memory_order_seq_cst);
	}

	// Any thread.
	// Sequentially consistent, as Add and RingAt (see Add).
	int64 Buffers() const { return fBuffers.load(std::memory_order_seq_cst); }
	int64 Bytes() const { return fBytes.load(std::memory_order_acquire); }
	uint64 Checksum() const {
		return fChecksum.load(std::memory_order_acquire);
	}
	// The system_time() of the last Add, or 0.
	bigtime_t LastAdded() const {
		return fLastAdded.load(std::memory_order_acquire);
	}
	bool Failed() const;
	bool FileError() const;
	std::string Failure() const;
	// The start time of the first buffer NoteStart saw; HasStart() tells
	// whether there was one.
	bool HasStart() const { return fHasStart.load(std::memory_order_acquire); }
	bigtime_t FirstStart() const {
		return fFirstStart.load(std::memory_order_acquire);
	}
	// Gaps between buffers, and the buffers missing in them.
	int64 Gaps() const { return fGaps.load(std::memory_order_acquire); }
	int64 Missing() const { return fMissing.load(std::memory_order_acquire); }
	// The first kKeptGaps gaps of a later start, in order.
	std::vector<stream_gap> GapList() const;
	static constexpr size_t kKeptGaps = 256;
	bool Disconnected() const {
		return fDisconnected.load(std::memory_order_acquire);
	}

protected:
	void Ring() const {
		if (fBell)
			fBell();
	}

private:
	std::function<void()> fBell;
	std::atomic<int64> fRingAt{-1};
	std::atomic<int64> fBuffers{0};
	std::atomic<int64> fBytes{0};
	// Fed and read by Add alone; fChecksum publishes its value.
	StreamChecksum fRunning;
	std::atomic<uint64> fChecksum{fRunning.Value()};
	std::atomic<bigtime_t> fLastAdded{0};
	// Where the next buffer should start; NoteStart's alone.
	double fNextStart = 0;
	std::atomic<bool> fHasStart{false};
	std::atomic<bigtime_t> fFirstStart{0};
	std::atomic<int64> fGaps{0};
	std::atomic<int64> fMissing{0};
	std::atomic<bool> fDisconnected{false};
	mutable std::mutex fLock;
	std::vector<stream_gap> fGapList;
	std::string fFailure;
	bool fFileError = false;
};

// A source's tally, with what the host needs to follow the run: the late
// notices the source received, how far it has got, and whether it reached
// the end of its data.
class SourceTally : public StreamTally {
public:
	// `totalFrames` is the length of the stream, or -1 when unknown.
	explicit SourceTally(int64 totalFrames) : fTotalFrames(totalFrames) {}

	// The source's control thread.
	void AddLateNotice(bigtime_t howMuch);
	void AddFrames(int64 frames);
	void SetStarted(bigtime_t streamStart);
	void SetNextStartTime(bigtime_t startTime);
	void SetFinished();
	// The send-ahead the source allowed for the buffer it just sent, and how
	// far ahead of its deadline (its start time less the consumer's latency)
	// it really left, µs.
	void NoteSendAhead(bigtime_t allowance, bigtime_t ahead);

	// Any thread.
	int64 TotalFrames() const { return fTotalFrames; }
	// The send-ahead of the last buffer sent, and the largest of any; -1
	// before one was sent in real time.
	bigtime_t SendAhead() const {
		return fSendAhead.load(std::memory_order_acquire);
	}
	bigtime_t LargestSendAhead() const {
		return fLargestSendAhead.load(std::memory_order_acquire);
	}
	// The least a buffer left ahead of its deadline (negative: after it).
	bigtime_t LeastAhead() const {
		return fLeastAhead.load(std::memory_order_acquire);
	}
	int64 Frames() const { return fFrames.load(std::memory_order_acquire); }
	int64 LateNotices() const {
		return fLateNotices.load(std::memory_order_acquire);
	}
	bigtime_t LateTotal() const {
		return fLateTotal.load(std::memory_order_acquire);
	}
	bool Started() const { return fStarted.load(std::memory_order_acquire); }
	bigtime_t StreamStart() const {
		return fStreamStart.load(std::memory_order_acquire);
	}
	// The performance time at which the next buffer would start: once the
	// source finished, the end of the stream.
	bigtime_t NextStartTime() const {
		return fNextStart.load(std::memory_order_acquire);
	}
	// True once the source sent its last buffer and reported it stopped.
	bool Finished() const { return fFinished.load(std::memory_order_acquire); }

private:
	const int64 fTotalFrames;
	std::atomic<int64> fFrames{0};
	std::atomic<int64> fLateNotices{0};
	std::atomic<bigtime_t> fLateTotal{0};
	std::atomic<bool> fStarted{false};
	std::atomic<bigtime_t> fStreamStart{0};
	std::atomic<bigtime_t> fNextStart{0};
	std::atomic<bool> fFinished{false};
	std::atomic<bigtime_t> fSendAhead{-1};
	std::atomic<bigtime_t> fLargestSendAhead{-1};
	std::atomic<bigtime_t> fLeastAhead{INT64_MAX};
};
