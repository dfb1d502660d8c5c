// The figures of one benchmark run, the table that shows them and the JSON
// file that carries the same figures for tools. The benchmark's main thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "PeerComparison.h"

// Percentiles of a set of times, in µs.
struct time_summary {
	int64_t count = 0;
	double p50 = 0;
	double p99 = 0;
	double max = 0;
};
time_summary summarize_ns(std::vector<int64_t> samples);

struct handoff_floor {
	int32_t readers = 0;
	// Buffers each reader has, as the sinks' groups.
	int32_t depth = 0;
	// Measured this many times; the figures are the medians.
	int32_t rounds = 1;
	// ns per buffer per reader: (b) and (c), and (d), which is (b) with a
	// copy of `copy_bytes` of each buffer (-1 when a reader of (d) found a
	// buffer it did not expect).
	double plain_ns = 0;
	double port_ns = 0;
	size_t copy_bytes = 0;
	double copy_ns = 0;
};

// One point of the curve of cost against outputs: the offline graph of
// 4 KiB buffers on `cores` processors.
struct curve_point {
	int32_t cores = 0;
	int32_t outputs = 0;
	int32_t buffers = 0;
	// Wall and processor time (the whole process) per buffer per output, ns.
	double wall_ns = 0;
	double cpu_ns = 0;
	bool complete = false;
};

struct offline_point {
	size_t size = 0;
	int32_t outputs = 0;
	// In all its rounds; the times are the median round's.
	int32_t buffers = 0;
	int32_t rounds = 1;
	double seconds = 0;
	double buffers_per_second = 0;
	double bytes_per_second = 0;
	double ns_per_output = 0;
	// The floors for the same size and outputs, ns per buffer per output.
	double memcpy_ns = 0;
	double plain_ns = 0;
	double port_ns = 0;
	// GStreamer's tee and queues, the whole program, same buffers and
	// outputs (4 KiB only; 0 when not measured).
	double gstreamer_ns = 0;
	bool complete = false;
	int32_t errors = 0;
};

struct realtime_point {
	int32_t outputs = 0;
	int32_t buffers = 0;
	// The node's BufferReceived, entry to return (a Velmor compiled into the
	// benchmark, which can time its own hooks).
	time_summary node;
	// Through the add-on: the producer's send to each sink's
	// BufferReceived, and to the last sink's.
	time_summary delivery;
	time_summary delivery_last;
	// N wake-ups of idle readers: the writer's time for all of them, and
	// from the first wake-up call to each reader running.
	time_summary wake_writer;
	time_summary wake_reader;
	int64_t declared_latency_us = 0;
	int32_t lost = 0;
	int32_t errors = 0;
	int32_t late_notices = 0;
};

struct allocation_point {
	std::string mode;
	int32_t outputs = 0;
	int32_t buffers = 0;
	int64_t allocations = 0;
	bool counted = false;
};

struct scale_point {
	std::string what;
	int32_t nodes = 0;
	// Phases and their times in ms, in order.
	std::vector<std::pair<std::string, double>> phases;
	int64_t rss_before_kb = 0;
	int64_t rss_peak_kb = 0;
	int64_t rss_after_kb = 0;
};

struct bench_report {
	int32_t cores = 0;
	int32_t machine_cores = 0;
	std::string build_type;
	std::string mode;
	std::vector<handoff_floor> floors;
	std::vector<offline_point> offline;
	std::vector<curve_point> curve;
	// Whole programs against GStreamer; gstreamer is empty when
	// gst-launch-1.0 was not found.
	std::string gstreamer;
	// The fair peer (velmor-gst-peer); empty when it was not built.
	std::string fair_peer;
	std::vector<peer_point> peer;
	std::vector<realtime_peer_point> realtime_peer;
	std::vector<realtime_point> realtime;
	std::vector<allocation_point> allocations;
	std::vector<scale_point> scale;
	// What went wrong, if anything: lost or corrupted buffers, unexpected
	// lines from the node, buffers left held.
	std::vector<std::string> problems;
	// Lines the node printed, by text, and how often.
	std::vector<std::pair<std::string, int64_t>> node_lines;
};

void print_report(FILE* out, const bench_report& report);
// False when the file could not be written.
bool write_json(const std::string& path, const bench_report& report);
