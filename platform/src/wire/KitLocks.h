// Locks for the kit's per-buffer paths, where two or more threads take the
// same lock in turn for every buffer and hold it for a few dozen
// instructions. Any thread of one process.
//
// kit_spin_lock: a caller that finds the lock held spins a moment before it
// sleeps on the lock's futex word; the holder is about to let go, so a
// brief overlap costs neither side a system call. The standard mutex
// sleeps at the first collision, and then both the sleeper and the holder
// (which wakes it) pay a system call, several µs on a virtual machine, for
// a section of a few hundred ns.
//
// kit_wait_word: what a waiter sleeps on until something it waits for,
// guarded by a lock, changes. The waiter reads the word under that lock,
// lets the lock go and sleeps while the word still holds what it read;
// whoever makes the change, under the same lock, bumps the word and wakes
// it. No wake-up is lost: a bump after the read changes the word, and the
// sleep then returns at once. A waiter may wake without a change, and looks
// again.
//
// kit_sharded_lock: a reader-writer lock whose readers each take one of
// several locks of their own (chosen once per thread), so that lookups from
// many threads write no line that the others also write. A writer takes
// them all, in order; writers are rare (a group made or deleted).
#pragma once

#include <atomic>
#include <cstdint>

#include <time.h>

// Tells the processor that the caller spins, waiting for another one.
inline void kit_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
	__asm__ __volatile__("yield");
#endif
}

// Asks for the line at `address` to be written soon. A line another
// processor wrote last then comes over once, ready for the store, rather
// than once to be read and once more to be written. Only a hint: it never
// faults and changes no memory.
void kit_prefetch_for_write(const void* address);

// The monotonic clock in ns, for waits that watch a word for a while.
inline int64_t kit_now_ns() {
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

class kit_spin_lock {
public:
	kit_spin_lock() = default;
	kit_spin_lock(const kit_spin_lock&) = delete;
	kit_spin_lock& operator=(const kit_spin_lock&) = delete;

	void lock() {
		uint32_t expected = 0;
		if (!fWord.compare_exchange_strong(expected, 1,
		                                   std::memory_order_acquire))
			LockContended();
	}
	bool try_lock() {
		uint32_t expected = 0;
		return fWord.compare_exchange_strong(expected, 1,
		                                     std::memory_order_acquire);
	}
	void unlock() {
		if (fWord.exchange(0, std::memory_order_release) == 2)
			WakeOne();
	}

private:
	void LockContended();
	void WakeOne();

	// 0 free, 1 held, 2 held while someone sleeps on it.
	std::atomic<uint32_t> fWord{0};
};

class kit_wait_word {
public:
	kit_wait_word() = default;
	kit_wait_word(const kit_wait_word&) = delete;
	kit_wait_word& operator=(const kit_wait_word&) = delete;

	uint32_t Value() const { return fWord.load(std::memory_order_relaxed); }
	// Sleeps while the word holds `seen`, until it is woken or the
	// system_time() `deadline` passes (`forever`: no deadline). False once
	// the deadline has passed.
	bool Wait(uint32_t seen, bool forever, int64_t deadline);
	void WakeOne();
	void WakeAll();

private:
	std::atomic<uint32_t> fWord{0};
};

class kit_sharded_lock {
public:
	static constexpr int kShards = 16;

	kit_sharded_lock() = default;
	kit_sharded_lock(const kit_sharded_lock&) = delete;
	kit_sharded_lock& operator=(const kit_sharded_lock&) = delete;

	// The calling thread's shard, for lookups.
	void lock_shared() { fShards[ShardOfThread()].lock.lock(); }
	void unlock_shared() { fShards[ShardOfThread()].lock.unlock(); }
	// Every shard, for changes.
	void lock() {
		for (shard& s : fShards)
			s.lock.lock();
	}
	void unlock() {
		for (int i = kShards - 1; i >= 0; i--)
			fShards[i].lock.unlock();
	}

private:
	struct alignas(64) shard {
		kit_spin_lock lock;
	};

	static int ShardOfThread();

	shard fShards[kShards];
};
