// The floors the node's figures are set against, each measured in the same
// run as the graphs:
// (a) memcpy of one buffer into N destinations, hot in cache (Google
//     Benchmark);
// (b) the best plain hand-off of the node's protocol, no kit and no node:
//     a source thread as many buffers ahead of the requests as the
//     benchmark's source keeps in flight, a fan-out thread
//     that hands each of N reader threads a buffer of that reader's own
//     group of `depth` and asks for the next, readers that give each buffer
//     back; every wait watches for up to 20 µs and then parks on a futex,
//     as the kit's ports do;
// (c) the kit's own hand-off, no node: one kit port per reader carrying a
//     buffer id (write_port, read_port), the buffer coming back by Recycle
//     to a BBufferGroup of `depth` buffers;
// (d) (b) with the copy the node makes: the fan-out copies each source
//     buffer into the reader's next buffer before it hands it on, and the
//     reader reads the buffer's number from its first bytes, as the
//     benchmark's sinks do;
// and, for real time, N wake-ups of idle reader threads.
// Each function starts its threads, measures and joins them before it
// returns; call from the benchmark's main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct memcpy_case {
	size_t size;
	int32_t destinations;
	// Filled in: nanoseconds per copy of `size` bytes into one destination.
	double ns_per_copy = 0;
};

// Runs every case as a Google Benchmark, each for at least `minTime` s.
void measure_memcpy(std::vector<memcpy_case>* cases, double minTime);

// Nanoseconds per buffer per reader for `rounds` rounds of (b) and (c),
// each reader with `depth` buffers; (d) is (b) given the `copyBytes` of
// each buffer. -1 when a reader of (d) found a buffer it did not expect.
double measure_plain_handoff(int32_t readers, int32_t rounds, int32_t depth,
                             size_t copyBytes = 0);
double measure_port_handoff(int32_t readers, int32_t rounds, int32_t depth);

// Wake-ups of idle readers: `rounds` rounds, `gapUs` µs apart, in each of
// which one writer wakes N readers parked on condition variables of their
// own, one after another.
struct wake_samples {
	// Per round: from the first wake-up call to the return of the last, ns.
	std::vector<int64_t> writer;
	// Per reader and round: from the round's first wake-up call to the
	// reader running, ns.
	std::vector<int64_t> reader;
};
wake_samples measure_wakeups(int32_t readers, int32_t rounds, int64_t gapUs);
