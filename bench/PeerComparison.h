// Whole programs side by side: velmor-run against GStreamer's gst-launch-1.0
// doing the same job, each as a child process on the same processors, its
// wall time and the processor time it and its threads used (wait4's
// rusage). The stream is the same on both sides: a sine tone of stereo
// 32-bit float at 48 kHz in buffers of 512 frames (4 KiB), fanned out to N
// consumers that check or drop what they get:
//   velmor-run --rate 48000 --frames-per-buffer 512 --null N
//   gst-launch-1.0 audiotestsrc num-buffers=B samplesperbuffer=512 !
//     audio/x-raw,format=F32LE,rate=48000,channels=2 ! tee name=t
//     t. ! queue ! fakesink sync=false   (N times)
// Beside it the fair peer, velmor-gst-peer (bench/gstreamer/), which does
// velmor-run's work against GStreamer's library: the same tone made the
// same way, every sink hashing every byte with XXH3, and in its --copy
// variant every branch copying each buffer into memory of its own first, as
// the Velmor node does for each output. gst-launch-1.0's audiotestsrc
// computes a sin() a sample and its fakesinks never read the data, so
// against it velmor-run does more work than its peer.
// Runs are taken in turn: velmor, gst-launch-1.0, the fair peer, the fair
// peer with copies, again and again, and each figure is the median of its
// runs.
//
// The benchmark's main thread; each call waits for its children.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The processors a run may use: the first `count` the benchmark may run on,
// or all of them for 0.
struct processor_choice {
	int32_t count = 0;
};

struct process_cost {
	double wall_s = 0;
	double cpu_s = 0;
	bool ok = false;
};

struct peer_point {
	int32_t cores = 0;
	int32_t outputs = 0;
	int32_t buffers = 0;
	// Bytes of each buffer (stereo float: 8 a frame).
	int32_t bytes = 4096;
	int32_t runs = 0;
	process_cost velmor;
	// gst-launch-1.0 (only for 4 KiB buffers).
	process_cost gstreamer;
	// velmor-gst-peer, hashing; and copying, then hashing.
	process_cost fair;
	process_cost fair_copy;
};

struct realtime_peer_point {
	int32_t outputs = 0;
	double seconds_of_sound = 0;
	// CPU seconds per second of sound.
	double velmor_cpu_per_s = 0;
	double gstreamer_cpu_per_s = 0;
	// velmor-gst-peer --live --copy; 0 without it.
	double fair_copy_cpu_per_s = 0;
	bool ok = false;
};

// The gst-launch-1.0 found on PATH with the elements the comparison needs,
// or empty.
std::string find_gstreamer();

// The fair peer built beside the benchmark, or empty when it was not built
// (no GStreamer development files) or does not run.
std::string find_fair_peer();

// The programs a comparison runs; an empty path leaves that side out.
struct peer_programs {
	std::string velmor_run;
	std::string gst_launch;
	std::string fair_peer;
};

// The median of `runs` runs in turn of `buffers` buffers of `bytes` bytes
// to `outputs` consumers on `cores` processors (0: all). A side that failed
// has ok false. gst-launch-1.0 runs only for 4 KiB buffers, the size its
// command line is written for.
peer_point compare_offline(const peer_programs& programs, int32_t cores,
                           int32_t outputs, int32_t buffers, int32_t bytes,
                           int32_t runs);

// One run of each in real time (velmor-run --mode realtime against a live
// GStreamer source and sinks that keep time), `seconds` of sound.
realtime_peer_point compare_realtime(const peer_programs& programs,
                                     int32_t outputs, double seconds);

// The median of a set of figures; 0 for none.
double median(std::vector<double> values);

// The processors the benchmark itself may run on.
int32_t allowed_processors();
// Restricts the calling thread, and every thread it makes from now on, to
// the first `count` of the processors it may run on (0: all of them, as at
// the start). Returns whether that worked.
bool use_processors(int32_t count);
