// The port ring: fixed slots behind a small lock, and futex words to wait
// on, in private or shared memory alike. Any thread of any process that
// maps the ring.
//
// Locking: the ring's lock guards head, count and the slots. A writer takes
// it for the copy of one message, a reader for the copy out; the waiting
// itself happens without it, on the `readable` and `writable` words. A
// caller about to wait reads the word under the lock, counts itself
// waiting, and looks at the count once more; the other side stores the
// count, and bumps the word and wakes only when it sees someone waiting.
// Both orders are sequentially consistent, so one of the two always sees
// the other: no wake-up is lost, and a stream with nobody waiting costs no
// read-modify-write of the words and no system call.
//
// A reader that finds its port empty may watch it for a short while before
// it sleeps (see the watch policy below), so that a busy stream of messages
// costs no sleep and wake-up per message.

#include "PortRing.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace {

constexpr size_t kHeaderBytes =
    (sizeof(port_ring_header) + 63) / 64 * 64;

// A caller that finds the lock held looks this many times before it sleeps.
constexpr int32 kLockSpins = 64;
// How long a caller that asked not to wait may still wait for the lock.
constexpr bigtime_t kImmediateLockWait = 10000;

// The latest deadline a timespec conversion can hold without overflow.
constexpr bigtime_t kLatestDeadline = INT64_MAX / 1000;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
	__asm__ __volatile__("yield");
#endif
}

uint32* futex_word(std::atomic<uint32>* word) {
	static_assert(sizeof(std::atomic<uint32>) == sizeof(uint32));
	return reinterpret_cast<uint32*>(word);
}

// Sleeps while `*word` holds `expected`, until woken or `deadline`. True
// unless the deadline passed.
bool futex_wait(std::atomic<uint32>* word, uint32 expected,
                const wait_deadline& deadline, bool shared) {
	int op = FUTEX_WAIT_BITSET | (shared ? 0 : FUTEX_PRIVATE_FLAG);
	struct timespec when;
	struct timespec* until = nullptr;
	if (!deadline.forever) {
		when.tv_sec = deadline.at / 1000000;
		when.tv_nsec = (deadline.at % 1000000) * 1000;
		if (deadline.at < 0) {
			when.tv_sec = 0;
			when.tv_nsec = 0;
		}
		until = &when;
	}
	long result = syscall(SYS_futex, futex_word(word), op, expected, until,
	                      nullptr, FUTEX_BITSET_MATCH_ANY);
	return !(result != 0 && errno == ETIMEDOUT);
}

void futex_wake(std::atomic<uint32>* word, int count, bool shared) {
	int op = FUTEX_WAKE | (shared ? 0 : FUTEX_PRIVATE_FLAG);
	syscall(SYS_futex, futex_word(word), op, count, nullptr, nullptr, 0);
}

// #pragma mark - watch policy
//
// A reader that finds its port empty may watch it for a while before it
// sleeps, because sleeping and being woken again costs both sides several
// µs (the writer a futex wake, the reader a sleep and the switch back in)
// and, on a busy stream, delays every message by the time the reader takes
// to wake, which in a pull (a consumer asking its producer for the next
// buffer) lands on every buffer. A watch lasts at most kWatchNs, a few
// times what a sleep and a wake-up cost, so it can at worst multiply that
// cost by a small constant.
//
// Whether to watch follows how the port's last watches went: after
// kMissesToPark watches in a row that saw no message, its readers sleep at
// once. They still watch once in kProbeInterval waits, for kProbeNs, long
// enough to see a message from a writer that itself had to be woken, so
// that they notice when messages come close again; one watch that sees a
// message makes them watch every time again. So a busy stream hands its
// messages over without a sleep, while a port that is idle, or whose
// messages come further apart than a watch, costs one probe in
// kProbeInterval messages. The record lives in the ring: a port's readers
// in any process share it.
//
// A spinning watcher holds a processor, so at most one fewer readers of
// this process spin at once than the thread may run on, and a writer always
// finds a processor. A reader that finds no processor free to spin on (there
// are more threads than processors) watches instead by handing its processor
// on between looks (sched_yield), for up to kYieldWatchNs: a writer that
// finds its readers awake need not wake them, and each yield gives the
// processor straight to a thread with work, which on a machine with fewer
// processors than threads costs far less than a sleep and a wake-up per
// message. Only readers whose watches keep seeing messages do so; the others
// sleep at once, so the yields never become idle threads taking turns with
// the writers. On one processor nobody watches.

constexpr int64 kWatchNs = 20000;
constexpr int64 kYieldWatchNs = 200000;
constexpr uint32 kMissesToPark = 16;
constexpr uint32 kProbeInterval = 256;
constexpr int64 kProbeNs = 100000;

int64 now_ns() {
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<int64>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// The processors the calling thread may run on, as they were when it first
// asked. A thread inherits the affinity of the thread that made it, so a
// process run under taskset, or threads made by a thread pinned beforehand,
// are counted right.
int32 usable_processors() {
	thread_local const int32 tCount = [] {
		cpu_set_t set;
		CPU_ZERO(&set);
		if (sched_getaffinity(0, sizeof(set), &set) == 0)
			return static_cast<int32>(CPU_COUNT(&set));
		return static_cast<int32>(std::thread::hardware_concurrency());
	}();
	return tCount;
}

std::atomic<int32> sWatchingReaders{0};

// How long to watch before sleeping, ns; 0 to sleep at once.
int64 watch_time(port_ring_header& header) {
	if (header.watch_misses.load(std::memory_order_relaxed) < kMissesToPark)
		return kWatchNs;
	if (header.watch_waits.fetch_add(1, std::memory_order_relaxed) %
	        kProbeInterval ==
	    0)
		return kProbeNs;
	return 0;
}

void saw(port_ring_header& header, bool message) {
	if (message)
		header.watch_misses.store(0, std::memory_order_relaxed);
	else if (header.watch_misses.load(std::memory_order_relaxed) <
	         kMissesToPark)
		header.watch_misses.fetch_add(1, std::memory_order_relaxed);
}

bool passed(const wait_deadline& deadline) {
	return !deadline.forever && system_time() >= deadline.at;
}

} // namespace

wait_deadline make_deadline(uint32 flags, bigtime_t timeout) {
	wait_deadline deadline;
	if ((flags & B_ABSOLUTE_TIMEOUT) != 0) {
		deadline.forever = timeout >= kLatestDeadline;
		deadline.at = timeout;
	} else if ((flags & B_RELATIVE_TIMEOUT) != 0) {
		if (timeout <= 0) {
			deadline.immediate = true;
		} else {
			bigtime_t now = system_time();
			if (timeout >= kLatestDeadline - now)
				deadline.forever = true;
			else
				deadline.at = now + timeout;
		}
	} else {
		deadline.forever = true;
	}
	return deadline;
}

size_t PortRing::BytesFor(int32 capacity) {
	return kHeaderBytes + sizeof(port_ring_slot) * size_t(capacity);
}

void PortRing::Format(void* memory, int32 capacity, port_id id,
                      const char* name) {
	memset(memory, 0, kHeaderBytes);
	port_ring_header* header = new (memory) port_ring_header();
	header->capacity = uint32(capacity);
	header->id = id;
	if (name != nullptr)
		strncpy(header->name, name, sizeof(header->name) - 1);
}

bool PortRing::Attach(void* memory, size_t bytes, bool shared) {
	if (memory == nullptr || bytes < BytesFor(1))
		return false;
	fHeader = static_cast<port_ring_header*>(memory);
	fSlots = reinterpret_cast<port_ring_slot*>(static_cast<char*>(memory) +
	                                           kHeaderBytes);
	size_t fits = (bytes - kHeaderBytes) / sizeof(port_ring_slot);
	fCapacity = uint32(std::min<size_t>(
	    {fits, size_t(B_MAX_PORT_CAPACITY),
	     size_t(std::max<uint32>(fHeader->capacity, 1))}));
	fBytes = bytes;
	fShared = shared;
	return true;
}

port_id PortRing::ID() const {
	return fHeader->id;
}

bool PortRing::IsDeleted() const {
	return (fHeader->flags.load(std::memory_order_acquire) & kRingDeleted) != 0;
}

bool PortRing::Lock(const wait_deadline& deadline) {
	std::atomic<uint32>& word = fHeader->lock;
	uint32 expected = 0;
	if (word.compare_exchange_strong(expected, 1, std::memory_order_acquire))
		return true;
	for (int32 look = 0; look < kLockSpins; look++) {
		cpu_relax();
		expected = 0;
		if (word.load(std::memory_order_relaxed) == 0 &&
		    word.compare_exchange_weak(expected, 1, std::memory_order_acquire))
			return true;
	}
	// Contended: mark the lock so that its holder wakes a sleeper. The lock
	// is held only for the copy of one message, so a caller that asked not
	// to wait still waits a moment for it. A caller with a deadline gives
	// up at it, so that a peer that died holding the lock (or wrote it)
	// costs the caller its timeout, not a hang.
	wait_deadline until = deadline;
	if (deadline.immediate) {
		until.immediate = false;
		until.at = system_time() + kImmediateLockWait;
	}
	while (word.exchange(2, std::memory_order_acquire) != 0) {
		if (!futex_wait(&word, 2, until, fShared) || passed(until))
			return word.exchange(2, std::memory_order_acquire) == 0;
	}
	return true;
}

void PortRing::Unlock() {
	if (fHeader->lock.exchange(0, std::memory_order_release) == 2)
		futex_wake(&fHeader->lock, 1, fShared);
}

uint32 PortRing::QueuedLocked() const {
	return std::min(fHeader->count.load(std::memory_order_relaxed), fCapacity);
}

void PortRing::WakeAll() {
	fHeader->readable.fetch_add(1, std::memory_order_seq_cst);
	fHeader->writable.fetch_add(1, std::memory_order_seq_cst);
	futex_wake(&fHeader->readable, INT_MAX, fShared);
	futex_wake(&fHeader->writable, INT_MAX, fShared);
}

void PortRing::Close() {
	fHeader->flags.fetch_or(kRingClosed, std::memory_order_seq_cst);
	WakeAll();
}

void PortRing::MarkDeleted() {
	fHeader->flags.fetch_or(kRingDeleted | kRingClosed,
	                        std::memory_order_seq_cst);
	WakeAll();
}

ssize_t PortRing::Count() const {
	if (IsDeleted())
		return B_BAD_PORT_ID;
	return std::min(fHeader->count.load(std::memory_order_acquire), fCapacity);
}

status_t PortRing::Write(int32 code, const void* data, size_t size,
                         const wait_deadline& deadline) {
	if (size > B_PORT_MAX_MESSAGE_SIZE || (data == nullptr && size > 0))
		return B_BAD_VALUE;
	if (!Lock(deadline))
		return deadline.immediate ? B_WOULD_BLOCK : B_TIMED_OUT;

	for (;;) {
		uint32 flags = fHeader->flags.load(std::memory_order_relaxed);
		if (flags != 0) {
			Unlock();
			return B_BAD_PORT_ID;
		}
		if (QueuedLocked() < fCapacity)
			break;
		if (deadline.immediate) {
			Unlock();
			return B_WOULD_BLOCK;
		}
		uint32 seen = fHeader->writable.load(std::memory_order_seq_cst);
		Unlock();
		fHeader->waiting_writers.fetch_add(1, std::memory_order_seq_cst);
		// Counted as waiting before this look: a reader that made room
		// without seeing the count bumps `writable`, or this look sees the
		// room.
		bool inTime = true;
		if (fHeader->count.load(std::memory_order_seq_cst) >= fCapacity &&
		    fHeader->flags.load(std::memory_order_seq_cst) == 0)
			inTime = futex_wait(&fHeader->writable, seen, deadline, fShared);
		fHeader->waiting_writers.fetch_sub(1, std::memory_order_seq_cst);
		if (!Lock(deadline))
			return B_TIMED_OUT;
		if (!inTime || passed(deadline)) {
			// One last look: a reader may have made room just now.
			if (fHeader->flags.load(std::memory_order_relaxed) == 0 &&
			    QueuedLocked() < fCapacity)
				break;
			bool gone = fHeader->flags.load(std::memory_order_relaxed) != 0;
			Unlock();
			return gone ? B_BAD_PORT_ID : B_TIMED_OUT;
		}
	}

	uint32 queued = QueuedLocked();
	uint32 head = fHeader->head.load(std::memory_order_relaxed) % fCapacity;
	port_ring_slot& slot = fSlots[(head + queued) % fCapacity];
	slot.code = code;
	slot.size = uint32(size);
	if (size > 0)
		memcpy(slot.data, data, size);
	fHeader->count.store(queued + 1, std::memory_order_seq_cst);
	// `readable` is bumped only for a reader that counted itself waiting:
	// one that did so after this load sees the count instead.
	bool wake = fHeader->waiting_readers.load(std::memory_order_seq_cst) != 0;
	if (wake)
		fHeader->readable.fetch_add(1, std::memory_order_seq_cst);
	Unlock();
	if (wake)
		futex_wake(&fHeader->readable, 1, fShared);
	return B_OK;
}

bool PortRing::Watch(int64 untilNs, int64 yieldUntilNs) const {
	const int32 most = usable_processors() - 1;
	if (most <= 0)
		return false;
	auto arrived = [this] {
		return fHeader->count.load(std::memory_order_acquire) > 0 ||
		       fHeader->flags.load(std::memory_order_acquire) != 0;
	};
	if (sWatchingReaders.fetch_add(1, std::memory_order_relaxed) >= most) {
		sWatchingReaders.fetch_sub(1, std::memory_order_relaxed);
		while (!arrived() && now_ns() < yieldUntilNs)
			sched_yield();
		return true;
	}
	for (int32 look = 1; !arrived(); look++) {
		cpu_relax();
		if (look % 8 == 0 && now_ns() >= untilNs)
			break;
	}
	sWatchingReaders.fetch_sub(1, std::memory_order_relaxed);
	return true;
}

status_t PortRing::WaitReadable(const wait_deadline& deadline) {
	if (QueuedLocked() > 0)
		return B_OK;
	if ((fHeader->flags.load(std::memory_order_relaxed) & kRingDeleted) != 0 ||
	    (fHeader->flags.load(std::memory_order_relaxed) & kRingClosed) != 0) {
		Unlock();
		return B_BAD_PORT_ID;
	}
	if (deadline.immediate) {
		Unlock();
		return B_WOULD_BLOCK;
	}

	const int64 watchNs = watch_time(*fHeader);
	Unlock();
	if (watchNs > 0) {
		const int64 now = now_ns();
		int64 untilNs = now + watchNs;
		int64 yieldUntilNs = now + std::max(watchNs, kYieldWatchNs);
		if (!deadline.forever && deadline.at < kLatestDeadline) {
			untilNs = std::min(untilNs, deadline.at * 1000);
			yieldUntilNs = std::min(yieldUntilNs, deadline.at * 1000);
		}
		if (Watch(untilNs, yieldUntilNs))
			saw(*fHeader, fHeader->count.load(std::memory_order_acquire) > 0);
	}

	for (;;) {
		if (!Lock(deadline))
			return B_TIMED_OUT;
		uint32 flags = fHeader->flags.load(std::memory_order_relaxed);
		if ((flags & kRingDeleted) != 0) {
			Unlock();
			return B_BAD_PORT_ID;
		}
		if (QueuedLocked() > 0)
			break;
		if ((flags & kRingClosed) != 0) {
			Unlock();
			return B_BAD_PORT_ID;
		}
		if (passed(deadline)) {
			Unlock();
			return B_TIMED_OUT;
		}
		uint32 seen = fHeader->readable.load(std::memory_order_seq_cst);
		Unlock();
		fHeader->waiting_readers.fetch_add(1, std::memory_order_seq_cst);
		// Counted as waiting before this look: a writer that queued a
		// message without seeing the count bumps `readable`, or this look
		// sees the message.
		if (fHeader->count.load(std::memory_order_seq_cst) == 0 &&
		    fHeader->flags.load(std::memory_order_seq_cst) == 0)
			futex_wait(&fHeader->readable, seen, deadline, fShared);
		fHeader->waiting_readers.fetch_sub(1, std::memory_order_seq_cst);
	}
	return B_OK;
}

ssize_t PortRing::Read(int32* code, void* buffer, size_t size,
                       const wait_deadline& deadline) {
	if (buffer == nullptr && size > 0)
		return B_BAD_VALUE;
	if (!Lock(deadline))
		return deadline.immediate ? B_WOULD_BLOCK : B_TIMED_OUT;
	if (IsDeleted()) {
		Unlock();
		return B_BAD_PORT_ID;
	}
	status_t status = WaitReadable(deadline);
	if (status != B_OK)
		return status;

	uint32 queued = QueuedLocked();
	uint32 head = fHeader->head.load(std::memory_order_relaxed) % fCapacity;
	port_ring_slot& slot = fSlots[head];
	size_t messageSize = std::min<size_t>(slot.size, B_PORT_MAX_MESSAGE_SIZE);
	if (messageSize > size) {
		// The message stays queued for a reader with a larger buffer; pass
		// on the wake-up that brought this reader, should another wait.
		bool wake =
		    fHeader->waiting_readers.load(std::memory_order_seq_cst) != 0;
		Unlock();
		if (wake)
			futex_wake(&fHeader->readable, 1, fShared);
		return B_BAD_VALUE;
	}
	if (code != nullptr)
		*code = slot.code;
	if (messageSize > 0)
		memcpy(buffer, slot.data, messageSize);
	fHeader->head.store((head + 1) % fCapacity, std::memory_order_relaxed);
	fHeader->count.store(queued - 1, std::memory_order_seq_cst);
	bool wake = fHeader->waiting_writers.load(std::memory_order_seq_cst) != 0;
	if (wake)
		fHeader->writable.fetch_add(1, std::memory_order_seq_cst);
	Unlock();
	if (wake)
		futex_wake(&fHeader->writable, 1, fShared);
	return ssize_t(messageSize);
}

ssize_t PortRing::NextSize(const wait_deadline& deadline) {
	if (!Lock(deadline))
		return deadline.immediate ? B_WOULD_BLOCK : B_TIMED_OUT;
	if (IsDeleted()) {
		Unlock();
		return B_BAD_PORT_ID;
	}
	status_t status = WaitReadable(deadline);
	if (status != B_OK)
		return status;
	uint32 head = fHeader->head.load(std::memory_order_relaxed) % fCapacity;
	size_t messageSize = std::min<size_t>(fSlots[head].size,
	                                      B_PORT_MAX_MESSAGE_SIZE);
	// This caller leaves the message queued: should another reader wait,
	// it gets the wake-up instead.
	bool wake = fHeader->waiting_readers.load(std::memory_order_seq_cst) != 0;
	Unlock();
	if (wake)
		futex_wake(&fHeader->readable, 1, fShared);
	return ssize_t(messageSize);
}
