// Ports and time: the system services the rest of the kit is built on.
// Any thread may call any function here.
//
// A port is a ring of fixed-size slots, all allocated when the port is made,
// guarded by one mutex, with one condition variable for readers and one for
// writers. Nothing is allocated per message. A reader that finds its port
// empty may watch it for a short while before it parks (see the watch
// policy), so that a busy stream of messages costs no sleep and wake-up per
// message. The process-wide port table has a fixed number of entries; an id
// carries the entry's index and a generation number, so that the id of a
// deleted port stays invalid even after its entry is used again. The entries
// themselves are never freed: a call that waits while its port is deleted wakes
// in an entry that is still there.

#include "OS.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include "KitPrivate.h"
#include "KitStats.h"

namespace {

constexpr int kPortIndexBits = 13;
constexpr int32 kMaxPorts = 1 << kPortIndexBits;
constexpr int32 kPortIndexMask = kMaxPorts - 1;
constexpr int32 kMaxPortGeneration = INT32_MAX >> kPortIndexBits;

// One port's record of how its readers' watches went (see the watch policy
// below). Only readers touch it, relaxed: it only steers how they wait.
struct port_watch {
	std::atomic<int32> misses{0};
	std::atomic<int32> waits{0};

	void Reset() {
		misses.store(0, std::memory_order_relaxed);
		waits.store(0, std::memory_order_relaxed);
	}
	// How long to watch before parking, ns; 0 to park at once.
	int64 WatchTime(int32 missesToPark, int32 probeInterval, int64 watchNs,
	                int64 probeNs) {
		if (misses.load(std::memory_order_relaxed) < missesToPark)
			return watchNs;
		if (waits.fetch_add(1, std::memory_order_relaxed) % probeInterval == 0)
			return probeNs;
		return 0;
	}
	void Saw(bool message, int32 missesToPark) {
		if (message)
			misses.store(0, std::memory_order_relaxed);
		else if (misses.load(std::memory_order_relaxed) < missesToPark)
			misses.fetch_add(1, std::memory_order_relaxed);
	}
};

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
	__asm__ __volatile__("yield");
#endif
}

struct port_slot {
	int32 code;
	uint32 size;
	alignas(16) unsigned char data[B_PORT_MAX_MESSAGE_SIZE];
};

// One entry of the port table. The entry, with its lock and condition
// variables, lives as long as the process; a port made in it brings only
// its slots. Every call locks the entry and compares the id it was given
// with the entry's: a deleted port's id no longer matches, and waiters wake
// to find that out, so nothing ever touches freed memory.
struct alignas(64) kit_port {
	std::mutex lock;
	std::condition_variable readable;
	std::condition_variable writable;
	// Guarded by `lock`. `id` is 0 while no port lives in the entry.
	port_id id = 0;
	int32 capacity = 0;
	std::unique_ptr<port_slot[]> slots;
	int32 head = 0;
	int32 count = 0;
	// Callers of any generation that wait on the condition variables.
	int32 waiting_readers = 0;
	int32 waiting_writers = 0;
	char name[B_OS_NAME_LENGTH] = {};
	// Set by close_port: no more writes; readers drain what is queued.
	// Written under the lock; a watching reader also reads it without.
	std::atomic<bool> closed{false};
	// What a spinning reader looks at without the lock: copies of `count`
	// and `id`, written under the lock.
	std::atomic<int32> queued{0};
	std::atomic<port_id> current_id{0};
	// How the port's readers' last watches went.
	port_watch watch;
};

struct port_table {
	kit_port ports[kMaxPorts];

	// Guards creation and deletion: the free ring and the generations.
	std::mutex create_lock;
	int32 generation[kMaxPorts] = {};
	// Free entry indices, oldest first, so that an entry is used again only
	// after every other free one.
	int32 free_ring[kMaxPorts];
	int32 free_head = 0;
	int32 free_count = kMaxPorts;

	std::atomic<int32> port_count{0};

	port_table() {
		// A writer and a reader each hold a port's lock only for a copy of
		// one message: a lock that spins a little before it sleeps spares
		// them a futex call each time they meet.
		pthread_mutexattr_t attributes;
		pthread_mutexattr_init(&attributes);
		pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ADAPTIVE_NP);
		for (int32 i = 0; i < kMaxPorts; i++) {
			free_ring[i] = i;
			pthread_mutex_init(ports[i].lock.native_handle(), &attributes);
		}
		pthread_mutexattr_destroy(&attributes);
	}
};

// Never destroyed: threads may still use ports while the process exits.
port_table& table() {
	static port_table* sTable = new port_table;
	return *sTable;
}

// The entry that port `id` would live in, or NULL for an id that can name
// no port.
kit_port* port_entry(port_id id) {
	if (id <= 0)
		return nullptr;
	return &table().ports[id & kPortIndexMask];
}

// The latest deadline the standard library's clocks can hold: they count
// nanoseconds. A wait until later than this (some 292 years of uptime) waits
// without end, instead of overflowing the conversion.
constexpr bigtime_t kLatestDeadline = INT64_MAX / 1000;

// When a wait ends: never, at once (a zero timeout), or at a system_time().
struct wait_deadline {
	bool forever = false;
	bool immediate = false;
	bigtime_t at = 0;
};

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

std::chrono::steady_clock::time_point to_time_point(bigtime_t systemTime) {
	// steady_clock counts CLOCK_MONOTONIC, as system_time() does.
	return std::chrono::steady_clock::time_point(
	    std::chrono::microseconds(systemTime));
}

// Waits on `condition` until `ready()` holds, counting the caller in
// `waiting` meanwhile. B_OK once ready; B_WOULD_BLOCK or B_TIMED_OUT.
template <typename Ready>
status_t wait_until_ready(std::unique_lock<std::mutex>& lock,
                          std::condition_variable& condition, int32& waiting,
                          const wait_deadline& deadline, Ready ready) {
	if (ready())
		return B_OK;
	if (deadline.immediate)
		return B_WOULD_BLOCK;

	status_t status = B_OK;
	waiting++;
	while (!ready()) {
		if (deadline.forever) {
			condition.wait(lock);
		} else if (condition.wait_until(lock, to_time_point(deadline.at)) ==
		           std::cv_status::timeout) {
			if (!ready())
				status = B_TIMED_OUT;
			break;
		}
	}
	waiting--;
	return status;
}

// #pragma mark - watch policy
//
// A reader that finds its port empty may watch it for a while before it
// parks, because parking and being woken again costs both sides several µs
// (the writer a futex wake, the reader a sleep and the switch back in; tens
// of µs on a busy virtual machine) and, on a busy stream, delays every
// message by the time the reader takes to wake, which in a pull (a consumer
// asking its producer for the next buffer) lands on every buffer.
//
// A watch first spins, for up to kWatchNs, when a processor is free to spin
// on: at most one fewer readers spin at once than the thread may run on, so
// that a writer always finds a processor. Then, or at once when no
// processor is free (more threads than processors), it hands its processor
// on between looks (sched_yield) until kYieldWatchNs have passed in all: a
// yield gives the processor straight to a thread with work where there is
// one, and a writer that finds its readers awake need not wake them, which
// costs far less than a park and a wake-up per message. A reader that spun
// goes on by yielding only with kYieldAfterSpinProcessors processors or
// more: on two, the processor it spun on is half the machine, and measured
// it then costs more than it saves.
//
// Whether to watch follows how the port's last watches went: after
// kMissesToPark watches in a row that saw no message, its readers park at
// once. They still watch once in kProbeInterval waits, for kProbeNs, long
// enough to see a message from a writer that itself had to be woken, so that
// they notice when messages come close again; one watch that sees a message
// makes them watch every time again. So a busy stream hands its messages
// over without a sleep, while a port that is idle, or whose messages come
// further apart than a watch (a real-time stream's buffers come milliseconds
// apart), costs one probe in kProbeInterval messages, and only readers whose
// watches keep seeing messages ever yield: the yields never become idle
// threads taking turns with the writers. On one processor nobody watches.

constexpr int64 kWatchNs = 20000;
constexpr int64 kYieldWatchNs = 200000;
constexpr int32 kYieldAfterSpinProcessors = 3;
constexpr int32 kMissesToPark = 16;
constexpr int32 kProbeInterval = 256;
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

// Watches until `arrived()` holds: spinning until `spinUntilNs`, if a
// processor is free for it, then yielding the processor between looks until
// `yieldUntilNs`. False when it did not watch at all.
template <typename Arrived>
bool watch(Arrived arrived, int64 spinUntilNs, int64 yieldUntilNs) {
	const int32 most = usable_processors() - 1;
	if (most <= 0)
		return false;
	bool spun = false;
	if (sWatchingReaders.fetch_add(1, std::memory_order_relaxed) < most) {
		spun = true;
		for (int32 look = 1; !arrived(); look++) {
			cpu_relax();
			if (look % 8 == 0 && now_ns() >= spinUntilNs)
				break;
		}
	}
	sWatchingReaders.fetch_sub(1, std::memory_order_relaxed);
	if (spun && most < kYieldAfterSpinProcessors - 1)
		return true;
	while (!arrived() && now_ns() < yieldUntilNs)
		sched_yield();
	return true;
}

// Locks the entry of port `id` in `lock` and waits until the port has a
// message. B_OK, B_BAD_PORT_ID (no such port, deleted meanwhile, or closed
// with nothing left to read), B_WOULD_BLOCK or B_TIMED_OUT.
status_t wait_for_message(kit_port& port, port_id id,
                          std::unique_lock<std::mutex>& lock,
                          const wait_deadline& deadline) {
	lock = std::unique_lock<std::mutex>(port.lock);
	if (port.id != id)
		return B_BAD_PORT_ID;
	if (port.count > 0)
		return B_OK;
	if (port.closed)
		return B_BAD_PORT_ID;
	if (deadline.immediate)
		return B_WOULD_BLOCK;

	const int64 watchNs =
	    port.watch.WatchTime(kMissesToPark, kProbeInterval, kWatchNs, kProbeNs);
	if (watchNs > 0) {
		const int64 now = now_ns();
		int64 until = now + watchNs;
		int64 yieldUntil = now + std::max(watchNs, kYieldWatchNs);
		if (!deadline.forever && deadline.at < kLatestDeadline) {
			until = std::min(until, deadline.at * 1000);
			yieldUntil = std::min(yieldUntil, deadline.at * 1000);
		}
		auto arrived = [&port, id] {
			return port.queued.load(std::memory_order_acquire) > 0 ||
			       port.current_id.load(std::memory_order_acquire) != id ||
			       port.closed.load(std::memory_order_acquire);
		};
		lock.unlock();
		if (watch(arrived, until, yieldUntil))
			port.watch.Saw(arrived(), kMissesToPark);
		lock.lock();
	}
	status_t status = wait_until_ready(
	    lock, port.readable, port.waiting_readers, deadline,
	    [&port, id] { return port.id != id || port.count > 0 || port.closed; });
	if (port.id != id || (port.count == 0 && port.closed))
		return B_BAD_PORT_ID;
	return status;
}

void sleep_until(bigtime_t until) {
	struct timespec when;
	when.tv_sec = until / 1000000;
	when.tv_nsec = (until % 1000000) * 1000;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) ==
	       EINTR) {
	}
}

} // namespace

port_id create_port(int32 capacity, const char* name) {
	if (capacity < 1 || capacity > B_MAX_PORT_CAPACITY)
		return B_BAD_VALUE;

	port_table& ports = table();
	std::lock_guard<std::mutex> guard(ports.create_lock);
	if (ports.free_count == 0)
		return B_NO_MORE_PORTS;

	int32 index = ports.free_ring[ports.free_head];
	port_slot* slots = new (std::nothrow) port_slot[capacity];
	if (slots == nullptr)
		return B_NO_MEMORY;
	int32 generation = ports.generation[index] % kMaxPortGeneration + 1;
	port_id id = (generation << kPortIndexBits) | index;
	ports.free_head = (ports.free_head + 1) % kMaxPorts;
	ports.free_count--;
	ports.generation[index] = generation;

	kit_port& port = ports.ports[index];
	{
		std::lock_guard<std::mutex> portGuard(port.lock);
		port.slots.reset(slots);
		port.capacity = capacity;
		port.head = 0;
		port.count = 0;
		memset(port.name, 0, sizeof(port.name));
		if (name != nullptr)
			strncpy(port.name, name, sizeof(port.name) - 1);
		port.queued.store(0, std::memory_order_release);
		port.watch.Reset();
		port.closed = false;
		port.id = id;
		port.current_id.store(id, std::memory_order_release);
	}
	ports.port_count.fetch_add(1, std::memory_order_relaxed);
	return id;
}

status_t delete_port(port_id id) {
	kit_port* port = port_entry(id);
	if (port == nullptr)
		return B_BAD_PORT_ID;

	std::unique_ptr<port_slot[]> slots;
	{
		std::lock_guard<std::mutex> portGuard(port->lock);
		if (port->id != id)
			return B_BAD_PORT_ID;
		port->id = 0;
		port->current_id.store(0, std::memory_order_release);
		port->count = 0;
		port->queued.store(0, std::memory_order_release);
		slots = std::move(port->slots);
	}
	// Every waiter finds the id gone and returns B_BAD_PORT_ID.
	port->readable.notify_all();
	port->writable.notify_all();
	slots.reset();

	port_table& ports = table();
	{
		std::lock_guard<std::mutex> guard(ports.create_lock);
		ports.free_ring[(ports.free_head + ports.free_count) % kMaxPorts] =
		    id & kPortIndexMask;
		ports.free_count++;
	}
	ports.port_count.fetch_sub(1, std::memory_order_relaxed);
	kit_debug("port %" PRId32 " deleted", id);
	return B_OK;
}

status_t write_port(port_id port, int32 code, const void* buffer, size_t size) {
	return write_port_etc(port, code, buffer, size, 0, 0);
}

status_t write_port_etc(port_id id, int32 code, const void* buffer, size_t size,
                        uint32 flags, bigtime_t timeout) {
	if (size > B_PORT_MAX_MESSAGE_SIZE || (buffer == nullptr && size > 0))
		return B_BAD_VALUE;
	kit_port* port = port_entry(id);
	if (port == nullptr)
		return B_BAD_PORT_ID;

	wait_deadline deadline = make_deadline(flags, timeout);
	std::unique_lock<std::mutex> lock(port->lock);
	if (port->id != id)
		return B_BAD_PORT_ID;
	status_t status = wait_until_ready(
	    lock, port->writable, port->waiting_writers, deadline, [port, id] {
		    return port->id != id || port->closed ||
		           port->count < port->capacity;
	    });
	if (port->id != id || port->closed)
		return B_BAD_PORT_ID;
	if (status != B_OK)
		return status;

	port_slot& slot = port->slots[(port->head + port->count) % port->capacity];
	slot.code = code;
	slot.size = static_cast<uint32>(size);
	if (size > 0)
		memcpy(slot.data, buffer, size);
	port->count++;
	port->queued.store(port->count, std::memory_order_release);
	bool wakeReader = port->waiting_readers > 0;
	lock.unlock();
	if (wakeReader)
		port->readable.notify_one();
	return B_OK;
}

ssize_t read_port(port_id port, int32* code, void* buffer, size_t size) {
	return read_port_etc(port, code, buffer, size, 0, 0);
}

ssize_t read_port_etc(port_id id, int32* code, void* buffer, size_t size,
                      uint32 flags, bigtime_t timeout) {
	if (buffer == nullptr && size > 0)
		return B_BAD_VALUE;
	kit_port* port = port_entry(id);
	if (port == nullptr)
		return B_BAD_PORT_ID;

	std::unique_lock<std::mutex> lock;
	status_t status =
	    wait_for_message(*port, id, lock, make_deadline(flags, timeout));
	if (status != B_OK)
		return status;

	port_slot& slot = port->slots[port->head];
	if (slot.size > size) {
		// The message stays queued for a reader with a larger buffer; pass
		// on the wake-up that brought this reader, should another wait.
		bool wakeReader = port->waiting_readers > 0;
		lock.unlock();
		if (wakeReader)
			port->readable.notify_one();
		return B_BAD_VALUE;
	}
	ssize_t messageSize = slot.size;
	if (code != nullptr)
		*code = slot.code;
	if (messageSize > 0)
		memcpy(buffer, slot.data, messageSize);
	port->head = (port->head + 1) % port->capacity;
	port->count--;
	port->queued.store(port->count, std::memory_order_release);
	bool wakeWriter = port->waiting_writers > 0;
	lock.unlock();
	if (wakeWriter)
		port->writable.notify_one();
	return messageSize;
}

ssize_t port_buffer_size_etc(port_id id, uint32 flags, bigtime_t timeout) {
	kit_port* port = port_entry(id);
	if (port == nullptr)
		return B_BAD_PORT_ID;

	std::unique_lock<std::mutex> lock;
	status_t status =
	    wait_for_message(*port, id, lock, make_deadline(flags, timeout));
	if (status != B_OK)
		return status;

	ssize_t messageSize = port->slots[port->head].size;
	// This caller leaves the message queued: should another reader wait,
	// it gets the wake-up instead.
	bool wakeReader = port->waiting_readers > 0;
	lock.unlock();
	if (wakeReader)
		port->readable.notify_one();
	return messageSize;
}

status_t close_port(port_id id) {
	kit_port* port = port_entry(id);
	if (port == nullptr)
		return B_BAD_PORT_ID;
	{
		std::lock_guard<std::mutex> guard(port->lock);
		if (port->id != id)
			return B_BAD_PORT_ID;
		port->closed = true;
	}
	// Waiting writers give up; waiting readers find the port empty and
	// closed.
	port->readable.notify_all();
	port->writable.notify_all();
	return B_OK;
}

ssize_t port_count(port_id id) {
	kit_port* port = port_entry(id);
	if (port == nullptr)
		return B_BAD_PORT_ID;
	std::lock_guard<std::mutex> guard(port->lock);
	if (port->id != id)
		return B_BAD_PORT_ID;
	return port->count;
}

int32 kit_port_count() {
	return table().port_count.load(std::memory_order_relaxed);
}

bigtime_t system_time() {
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

status_t snooze(bigtime_t duration) {
	if (duration <= 0)
		return B_OK;
	bigtime_t now = system_time();
	if (duration >= B_INFINITE_TIMEOUT - now)
		return snooze_until(B_INFINITE_TIMEOUT);
	return snooze_until(now + duration);
}

status_t snooze_until(bigtime_t until) {
	if (until > system_time())
		sleep_until(until);
	return B_OK;
}

thread_id find_thread(const char* name) {
	// Threads have no names here: only the caller's own id can be found.
	if (name != nullptr)
		return B_NAME_NOT_FOUND;
	return static_cast<thread_id>(gettid());
}
