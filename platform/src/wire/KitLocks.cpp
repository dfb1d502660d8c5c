// The slow paths of the kit's locks (see KitLocks.h).
#include "wire/KitLocks.h"

#include "wire/PortWatch.h"

#include <cerrno>
#include <climits>
#include <thread>

#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

// How many times a caller looks at a held lock before it sleeps: about a
// µs, longer than any section these locks guard takes when its holder runs.
constexpr int kSpins = 200;

uint32_t* futex_word(std::atomic<uint32_t>* word) {
	static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
	return reinterpret_cast<uint32_t*>(word);
}

std::atomic<int> sNextShard{0};

} // namespace

void kit_prefetch_for_write(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
	// Leaf 0x80000001, ecx bit 8: PREFETCHW (AMD since K8, Intel since
	// Broadwell). Older processors may not decode it, and get a prefetch
	// for reading instead.
	static const bool sKnown = [] {
		unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
		return __get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) != 0 &&
		       (ecx & (1u << 8)) != 0;
	}();
	if (sKnown)
		__asm__ __volatile__("prefetchw %0"
		                     :
		                     : "m"(*static_cast<const char*>(address)));
	else
		__builtin_prefetch(address, 0, 3);
#else
	__builtin_prefetch(address, 1, 3);
#endif
}

void kit_spin_lock::LockContended() {
	// On one processor the holder cannot run while this caller spins.
	const int spins = kit_usable_processors() > 1 ? kSpins : 0;
	for (int look = 0; look < spins; look++) {
		kit_cpu_relax();
		uint32_t expected = 0;
		if (fWord.load(std::memory_order_relaxed) == 0 &&
		    fWord.compare_exchange_weak(expected, 1,
		                                std::memory_order_acquire))
			return;
	}
	// Marked as slept on, so that the holder wakes one sleeper; a sleeper
	// that wins takes the lock marked too, as it cannot know whether
	// others still sleep.
	while (fWord.exchange(2, std::memory_order_acquire) != 0)
		syscall(SYS_futex, futex_word(&fWord), FUTEX_WAIT_PRIVATE, 2, nullptr,
		        nullptr, 0);
}

void kit_spin_lock::WakeOne() {
	syscall(SYS_futex, futex_word(&fWord), FUTEX_WAKE_PRIVATE, 1, nullptr,
	        nullptr, 0);
}

bool kit_wait_word::Wait(uint32_t seen, bool forever, int64_t deadline) {
	struct timespec when;
	struct timespec* until = nullptr;
	if (!forever) {
		// A deadline in the past still sleeps not at all.
		if (deadline < 0)
			deadline = 0;
		when.tv_sec = deadline / 1000000;
		when.tv_nsec = (deadline % 1000000) * 1000;
		until = &when;
	}
	// FUTEX_WAIT_BITSET takes an absolute time on CLOCK_MONOTONIC, the
	// clock of system_time().
	long result = syscall(SYS_futex, futex_word(&fWord),
	                      FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, seen, until,
	                      nullptr, FUTEX_BITSET_MATCH_ANY);
	return !(result != 0 && errno == ETIMEDOUT);
}

void kit_wait_word::WakeOne() {
	fWord.fetch_add(1, std::memory_order_relaxed);
	syscall(SYS_futex, futex_word(&fWord), FUTEX_WAKE_PRIVATE, 1, nullptr,
	        nullptr, 0);
}

void kit_wait_word::WakeAll() {
	fWord.fetch_add(1, std::memory_order_relaxed);
	syscall(SYS_futex, futex_word(&fWord), FUTEX_WAKE_PRIVATE, INT_MAX,
	        nullptr, nullptr, 0);
}

int kit_sharded_lock::ShardOfThread() {
	thread_local const int tShard =
	    sNextShard.fetch_add(1, std::memory_order_relaxed) % kShards;
	return tShard;
}
