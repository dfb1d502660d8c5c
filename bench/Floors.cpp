// The floors; see Floors.h. Each function runs on the benchmark's main
// thread, which is the writer; the readers are threads of its own that end
// before it returns.
#include "Floors.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <sched.h>
#include <time.h>

#include "BenchNodes.h"
#include "Buffer.h"
#include "BufferGroup.h"
#include "OS.h"

namespace {

inline void cpu_relax_bench() {
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
	__asm__ __volatile__("yield");
#endif
}

// #pragma mark - (a) memcpy

// Keeps what Google Benchmark measured, and prints nothing: the benchmark
// prints one table of its own at the end.
class collecting_reporter : public benchmark::BenchmarkReporter {
public:
	bool ReportContext(const Context&) override { return true; }
	void ReportRuns(const std::vector<Run>& runs) override {
		for (const Run& run : runs) {
			if (!run.error_occurred)
				fResults[run.run_name.function_name] =
				    run.GetAdjustedRealTime();
		}
	}
	double Result(const std::string& name) const {
		auto found = fResults.find(name);
		return found == fResults.end() ? 0 : found->second;
	}

private:
	std::map<std::string, double> fResults;
};

std::string memcpy_name(const memcpy_case& c) {
	return "memcpy/" + std::to_string(c.size) + "/" +
	       std::to_string(c.destinations);
}

struct aligned_block {
	explicit aligned_block(size_t size)
	    : data(static_cast<unsigned char*>(
	          aligned_alloc(64, (size + 63) / 64 * 64))) {
		memset(data, 1, size);
	}
	~aligned_block() { free(data); }
	aligned_block(const aligned_block&) = delete;
	aligned_block& operator=(const aligned_block&) = delete;
	unsigned char* data;
};

void copy_into_destinations(benchmark::State& state, size_t size,
                            int32_t destinations) {
	aligned_block source(size);
	std::vector<std::unique_ptr<aligned_block>> targets;
	for (int32_t i = 0; i < destinations; i++)
		targets.push_back(std::make_unique<aligned_block>(size));
	for (auto _ : state) {
		for (int32_t i = 0; i < destinations; i++) {
			memcpy(targets[i]->data, source.data, size);
			benchmark::DoNotOptimize(targets[i]->data);
		}
		benchmark::ClobberMemory();
	}
	state.SetBytesProcessed(int64_t(state.iterations()) * destinations * size);
}

// #pragma mark - (b) plain hand-off

// The best plain form of the node's protocol: a source thread, a fan-out
// thread and N reader threads. The fan-out takes each buffer from the
// source (which keeps one more than asked for in flight, as the host's
// offline sources do), hands each reader a buffer of that reader's own
// (`depth` of them, as a group the reader handed over) and asks the source
// for the next; a reader takes its buffer and gives it back. Every wait
// first watches, as a busy stream's readers of the kit's ports do: it spins
// for up to kPlainWatchNs while a processor is free for it (at most one
// fewer spinners than processors), then, with three processors or more or
// when it could not spin, hands its processor on between looks
// (sched_yield) until kPlainYieldNs have passed, and only then parks on a
// futex (std::atomic wait). Without the yields a wait that outlasts the
// spin parks, every hand-off after it then pays a wake-up, which makes the
// next waits longer still: such a floor settles at several µs per buffer
// on a busy machine and bounds nothing. No copy: that is (a). Given a size,
// the same hand-off copies each source buffer into the reader's buffer
// before it hands it on, and the reader reads the buffer's number: (d).

constexpr int64_t kPlainWatchNs = 20000;
constexpr int64_t kPlainYieldNs = 200000;

int64_t plain_now_ns() {
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::atomic<int32_t> sPlainWatchers{0};

// A counter one thread advances and another waits on.
struct alignas(64) plain_counter {
	std::atomic<uint32_t> value{0};
	std::atomic<uint32_t> parked{0};

	void Advance() {
		value.fetch_add(1, std::memory_order_seq_cst);
		if (parked.load(std::memory_order_seq_cst) != 0)
			value.notify_one();
	}
	// Waits until the counter reaches `target` (counted with wrap-around);
	// returns its value.
	uint32_t WaitFor(uint32_t target) {
		uint32_t now = value.load(std::memory_order_acquire);
		if (int32_t(now - target) >= 0)
			return now;
		thread_local const int32_t tMost = [] {
			cpu_set_t set;
			CPU_ZERO(&set);
			if (sched_getaffinity(0, sizeof(set), &set) != 0)
				return int32_t(std::thread::hardware_concurrency()) - 1;
			return int32_t(CPU_COUNT(&set)) - 1;
		}();
		const int64_t start = plain_now_ns();
		bool spun = false;
		if (sPlainWatchers.fetch_add(1, std::memory_order_relaxed) < tMost) {
			spun = true;
			const int64_t until = start + kPlainWatchNs;
			for (int32_t look = 1; int32_t(now - target) < 0; look++) {
				cpu_relax_bench();
				if (look % 8 == 0 && plain_now_ns() >= until)
					break;
				now = value.load(std::memory_order_acquire);
			}
		}
		sPlainWatchers.fetch_sub(1, std::memory_order_relaxed);
		if (!spun || tMost >= 2) {
			const int64_t until = start + kPlainYieldNs;
			while (int32_t(now - target) < 0 && plain_now_ns() < until) {
				sched_yield();
				now = value.load(std::memory_order_acquire);
			}
		}
		while (int32_t(now - target) < 0) {
			parked.store(1, std::memory_order_seq_cst);
			now = value.load(std::memory_order_seq_cst);
			if (int32_t(now - target) < 0)
				value.wait(now, std::memory_order_seq_cst);
			parked.store(0, std::memory_order_relaxed);
			now = value.load(std::memory_order_acquire);
		}
		return now;
	}
};

// One reader's buffers: `sent` counts the buffers handed to it, `returned`
// the ones it gave back. With a copy, `data` holds the reader's `depth`
// buffers side by side, `stride` bytes apart; Buffer(r) is round r's.
struct alignas(64) plain_channel {
	plain_counter sent;
	plain_counter returned;
	unsigned char* data = nullptr;
	size_t stride = 0;
	uint32_t depth = 1;
	int32_t errors = 0;

	unsigned char* Buffer(uint32_t round) const {
		return data + size_t((round - 1) % depth) * stride;
	}
};

// A reader that is handed copies reads the round's number from the first
// bytes of its buffer, as the benchmark's sinks read the buffer's number.
void plain_reader(plain_channel* channel, uint32_t rounds,
                  std::atomic<int32_t>* ready) {
	ready->fetch_add(1);
	for (uint32_t i = 1; i <= rounds; i++) {
		channel->sent.WaitFor(i);
		if (channel->data != nullptr) {
			uint32_t number = 0;
			memcpy(&number, channel->Buffer(i), sizeof(number));
			if (number != i)
				channel->errors++;
		}
		channel->returned.Advance();
	}
}

// #pragma mark - (c) kit port hand-off

enum : int32 {
	kPortBuffer = 0x62656e63,
	kPortStop,
};

struct port_reader_state {
	port_id port = -1;
	BBufferGroup* group = nullptr;
	std::atomic<int32_t> errors{0};
};

// What the writer sends: the buffer's id, and, since the floor has no
// buffer table of its own, the buffer itself.
struct port_message {
	media_buffer_id id;
	BBuffer* buffer;
};

void port_reader(port_reader_state* state, std::atomic<int32_t>* ready) {
	ready->fetch_add(1);
	for (;;) {
		int32 code = 0;
		port_message message{};
		ssize_t size = read_port(state->port, &code, &message, sizeof(message));
		if (size < 0 || code == kPortStop)
			return;
		if (size != sizeof(message) || message.buffer == nullptr ||
		    message.buffer->ID() != message.id) {
			state->errors.fetch_add(1);
			continue;
		}
		message.buffer->Recycle();
	}
}

void wait_ready(const std::atomic<int32_t>& ready, int32_t count) {
	while (ready.load() < count)
		std::this_thread::yield();
	// Give the readers time to park, as a consumer between streams would.
	snooze(2000);
}

// #pragma mark - wake-ups

struct alignas(64) wake_channel {
	std::mutex lock;
	std::condition_variable changed;
	int32_t round = 0;
};

} // namespace

void measure_memcpy(std::vector<memcpy_case>* cases, double minTime) {
	static bool sInitialized = false;
	if (!sInitialized) {
		int argc = 1;
		char name[] = "velmor-bench";
		char* argv[] = {name, nullptr};
		benchmark::Initialize(&argc, argv);
		sInitialized = true;
	}
	for (const memcpy_case& c : *cases) {
		const size_t size = c.size;
		const int32_t destinations = c.destinations;
		benchmark::RegisterBenchmark(
		    memcpy_name(c).c_str(),
		    [size, destinations](benchmark::State& state) {
			    copy_into_destinations(state, size, destinations);
		    })
		    ->Unit(benchmark::kNanosecond)
		    ->MinTime(minTime);
	}
	collecting_reporter reporter;
	benchmark::RunSpecifiedBenchmarks(&reporter);
	benchmark::ClearRegisteredBenchmarks();
	for (memcpy_case& c : *cases)
		c.ns_per_copy = reporter.Result(memcpy_name(c)) / c.destinations;
}

double measure_plain_handoff(int32_t readers, int32_t rounds, int32_t depth,
                             size_t copyBytes) {
	if (copyBytes > 0 && copyBytes < sizeof(uint32_t))
		copyBytes = sizeof(uint32_t);
	const size_t stride = (copyBytes + 63) / 64 * 64;
	std::unique_ptr<plain_channel[]> channels(new plain_channel[readers]);
	std::vector<std::unique_ptr<aligned_block>> blocks;
	for (int32_t i = 0; copyBytes > 0 && i < readers; i++) {
		blocks.push_back(
		    std::make_unique<aligned_block>(stride * size_t(depth)));
		channels[i].data = blocks.back()->data;
		channels[i].stride = stride;
		channels[i].depth = uint32_t(depth);
	}
	// The source's buffers: it is at most `ahead` rounds ahead of the
	// fan-out, as the benchmark's source is, so two more keep it off the one
	// being copied.
	const uint32_t ahead = std::min<uint32_t>(
	    uint32_t(offline_buffers_ahead(copyBytes > 0 ? copyBytes : 64)),
	    uint32_t(rounds));
	const uint32_t sourceBuffers = ahead + 2;
	std::unique_ptr<aligned_block> sourceData;
	if (copyBytes > 0)
		sourceData = std::make_unique<aligned_block>(stride * sourceBuffers);
	auto sourceBuffer = [&](uint32_t round) {
		return sourceData->data + size_t(round % sourceBuffers) * stride;
	};

	std::atomic<int32_t> ready{0};
	std::vector<std::thread> threads;
	for (int32_t i = 0; i < readers; i++)
		threads.emplace_back(plain_reader, &channels[i], uint32_t(rounds),
		                     &ready);
	// The source: `ahead` buffers ahead of the requests. It numbers each buffer
	// before it hands it on, as the benchmark's source does.
	plain_counter requested;
	plain_counter produced;
	std::thread source([&] {
		ready.fetch_add(1);
		auto produce = [&](uint32_t round) {
			if (sourceData != nullptr)
				memcpy(sourceBuffer(round), &round, sizeof(round));
			produced.Advance();
		};
		for (uint32_t i = 1; i <= ahead; i++)
			produce(i);
		for (uint32_t i = 1; i + ahead <= uint32_t(rounds); i++) {
			requested.WaitFor(i);
			produce(i + ahead);
		}
	});
	wait_ready(ready, readers + 1);

	const int64_t start = bench_now_ns();
	for (uint32_t round = 1; round <= uint32_t(rounds); round++) {
		produced.WaitFor(round);
		for (int32_t i = 0; i < readers; i++) {
			plain_channel& channel = channels[i];
			// A free buffer of this reader's group.
			if (int32_t(round) > depth)
				channel.returned.WaitFor(round - uint32_t(depth));
			if (channel.data != nullptr)
				memcpy(channel.Buffer(round), sourceBuffer(round), copyBytes);
			channel.sent.Advance();
		}
		requested.Advance();
	}
	for (int32_t i = 0; i < readers; i++)
		channels[i].returned.WaitFor(uint32_t(rounds));
	const int64_t elapsed = bench_now_ns() - start;

	source.join();
	for (std::thread& thread : threads)
		thread.join();
	for (int32_t i = 0; i < readers; i++) {
		if (channels[i].errors > 0)
			return -1;
	}
	return double(elapsed) / (double(rounds) * readers);
}

double measure_port_handoff(int32_t readers, int32_t rounds, int32_t depth) {
	std::unique_ptr<port_reader_state[]> states(new port_reader_state[readers]);
	for (int32_t i = 0; i < readers; i++) {
		states[i].port = create_port(64, "bench reader");
		states[i].group = new BBufferGroup(64, depth);
	}
	std::atomic<int32_t> ready{0};
	std::vector<std::thread> threads;
	for (int32_t i = 0; i < readers; i++)
		threads.emplace_back(port_reader, &states[i], &ready);
	wait_ready(ready, readers);

	int32_t failures = 0;
	const int64_t start = bench_now_ns();
	for (int32_t round = 0; round < rounds; round++) {
		for (int32_t i = 0; i < readers; i++) {
			BBuffer* buffer =
			    states[i].group->RequestBuffer(0, B_INFINITE_TIMEOUT);
			if (buffer == nullptr) {
				failures++;
				continue;
			}
			const port_message message = {buffer->ID(), buffer};
			if (write_port(states[i].port, kPortBuffer, &message,
			               sizeof(message)) != B_OK) {
				buffer->Recycle();
				failures++;
			}
		}
	}
	for (int32_t i = 0; i < readers; i++)
		states[i].group->WaitForBuffers(B_INFINITE_TIMEOUT);
	const int64_t elapsed = bench_now_ns() - start;

	for (int32_t i = 0; i < readers; i++)
		write_port(states[i].port, kPortStop, nullptr, 0);
	for (std::thread& thread : threads)
		thread.join();
	for (int32_t i = 0; i < readers; i++) {
		failures += states[i].errors.load();
		delete_port(states[i].port);
		delete states[i].group;
	}
	if (failures > 0)
		return -1;
	return double(elapsed) / (double(rounds) * readers);
}

wake_samples measure_wakeups(int32_t readers, int32_t rounds, int64_t gapUs) {
	wake_samples samples;
	samples.writer.assign(rounds, 0);
	samples.reader.assign(size_t(rounds) * readers, 0);
	std::unique_ptr<wake_channel[]> channels(new wake_channel[readers]);
	std::atomic<int64_t> roundStart{0};
	std::atomic<int32_t> woken{0};
	std::atomic<bool> stop{false};
	std::atomic<int32_t> ready{0};

	std::vector<std::thread> threads;
	for (int32_t i = 0; i < readers; i++) {
		threads.emplace_back([&, i] {
			wake_channel& channel = channels[i];
			int32_t seen = 0;
			ready.fetch_add(1);
			for (;;) {
				std::unique_lock<std::mutex> guard(channel.lock);
				channel.changed.wait(guard, [&] {
					return channel.round != seen || stop.load();
				});
				if (stop.load())
					return;
				seen = channel.round;
				guard.unlock();
				const int64_t now = bench_now_ns();
				samples.reader[size_t(seen - 1) * readers + i] =
				    now - roundStart.load();
				woken.fetch_add(1);
			}
		});
	}
	wait_ready(ready, readers);

	for (int32_t round = 1; round <= rounds; round++) {
		snooze(gapUs);
		const int64_t start = bench_now_ns();
		roundStart.store(start);
		for (int32_t i = 0; i < readers; i++) {
			{
				std::lock_guard<std::mutex> guard(channels[i].lock);
				channels[i].round = round;
			}
			channels[i].changed.notify_one();
		}
		samples.writer[round - 1] = bench_now_ns() - start;
		while (woken.load() < round * readers)
			snooze(20);
	}

	stop.store(true);
	for (int32_t i = 0; i < readers; i++) {
		{ std::lock_guard<std::mutex> guard(channels[i].lock); }
		channels[i].changed.notify_one();
	}
	for (std::thread& thread : threads)
		thread.join();
	return samples;
}
