// velmor-port-bench: the cost of the kit's ports, through the public calls
// (write_port_etc, read_port_etc). Three shapes: a request and its answer
// between two threads (the round trip every roster call makes), a stream of
// small messages from one writer to one reader (the path of a buffer id),
// and four writers into one port (a node's control port under load).
// Google Benchmark program; run it in a Release build.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "OS.h"

namespace {

constexpr int32 kCode = 0x1234;

void BM_RoundTrip(benchmark::State& state) {
	port_id request = create_port(64, "bench request");
	port_id reply = create_port(8, "bench reply");
	std::thread peer([&] {
		char message[64];
		int32 code;
		while (read_port(request, &code, message, sizeof(message)) >= 0)
			write_port(reply, kCode, message, sizeof(message));
	});
	char message[64] = {};
	for (auto _ : state) {
		int32 code;
		write_port(request, kCode, message, sizeof(message));
		read_port(reply, &code, message, sizeof(message));
	}
	close_port(request);
	peer.join();
	delete_port(request);
	delete_port(reply);
	state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RoundTrip)->UseRealTime();

// One reader, `writers` writers, messages of `size` bytes.
void stream(benchmark::State& state, int writers, size_t size) {
	port_id port = create_port(64, "bench stream");
	std::atomic<bool> stop{false};
	std::atomic<int64> received{0};
	std::thread reader([&] {
		char message[B_PORT_MAX_MESSAGE_SIZE];
		int32 code;
		while (read_port(port, &code, message, sizeof(message)) >= 0)
			received.fetch_add(1, std::memory_order_relaxed);
	});
	std::vector<std::thread> others;
	for (int i = 1; i < writers; i++) {
		others.emplace_back([&] {
			char message[B_PORT_MAX_MESSAGE_SIZE] = {};
			while (!stop.load(std::memory_order_relaxed))
				write_port_etc(port, kCode, message, size, B_RELATIVE_TIMEOUT,
				               100000);
		});
	}
	char message[B_PORT_MAX_MESSAGE_SIZE] = {};
	for (auto _ : state)
		write_port(port, kCode, message, size);
	stop = true;
	for (std::thread& other : others)
		other.join();
	close_port(port);
	reader.join();
	delete_port(port);
	state.SetItemsProcessed(received.load());
}

void BM_Stream16(benchmark::State& state) {
	stream(state, 1, 16);
}
BENCHMARK(BM_Stream16)->UseRealTime();

void BM_Stream1024(benchmark::State& state) {
	stream(state, 1, 1024);
}
BENCHMARK(BM_Stream1024)->UseRealTime();

void BM_FourWriters16(benchmark::State& state) {
	stream(state, 4, 16);
}
BENCHMARK(BM_FourWriters16)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
