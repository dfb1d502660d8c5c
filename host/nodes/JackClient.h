// One client of a JACK server for the whole of velmor-run: the connection,
// the ports' endpoints, JACK's callbacks, and JACK's frame clock with its
// mapping to the system clock.
//
// Threads. Open, AddEndpoint, Activate, Connect and the destructor run on
// the host's thread. JACK calls Process on its real-time thread, and the
// latency, xrun, buffer-size and shutdown callbacks on its own other
// threads. The clock and the counters may be read from any thread. The list
// of endpoints is fixed before Activate and only read afterwards, so the
// process callback takes no lock.
#pragma once

#include <jack/jack.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "SupportDefs.h"

class JackClient;

// The real-time half of a JACK source or sink. Shared by its node and the
// client, so that it outlives whichever goes first.
class JackEndpoint {
public:
	virtual ~JackEndpoint();

	// JACK's real-time thread: one cycle of `frames` frames, whose first
	// frame is `frame` on the client's 64-bit frame clock. Must not lock,
	// allocate or block.
	virtual void Process(int64 frame, jack_nframes_t frames) = 0;
	// JACK's notification thread (or the host's, once after connecting):
	// the latencies of the ports in `mode` may have changed.
	virtual void UpdateLatency(jack_latency_callback_mode_t mode) = 0;
	// JACK's shutdown thread: the server went away and no further cycle
	// comes; an endpoint wakes whatever waits for one. Must not block.
	virtual void ServerGone() {}
};

// The smallest and largest latency, in frames, of what a port is connected
// to, in the direction of `mode`, into `*range`. False, with {0, 0}, when
// it is connected to nothing.
bool jack_connected_latency(jack_client_t* client, jack_port_t* port,
                            jack_latency_callback_mode_t mode,
                            jack_latency_range_t* range);

// The latency callback of an endpoint's ports, in the direction of `mode`:
// each port takes the latency of what it is connected to. Returns the range
// over the ports that are connected to something, {0, 0} when none is.
jack_latency_range_t
jack_update_latencies(jack_client_t* client,
                      const std::vector<jack_port_t*>& ports,
                      jack_latency_callback_mode_t mode);
// Sets the latency of every port in the direction of `mode` to {0, 0}: the
// direction in which the endpoint adds nothing (what a sink sends was
// captured nowhere; what reaches a source is played nowhere further on).
void jack_clear_latencies(const std::vector<jack_port_t*>& ports,
                          jack_latency_callback_mode_t mode);

// Sets the latency of every port in the direction of `mode` to `frames`
// ({0, 0} when negative).
void jack_set_latencies(const std::vector<jack_port_t*>& ports,
                        jack_latency_callback_mode_t mode, int64 frames);

// Registers `channels` audio ports of `flags` named PREFIX_1, PREFIX_2, …,
// appending each to `ports` and its full name to `names`; stops at the
// first the server refuses.
void jack_register_ports(jack_client_t* client, const std::string& prefix,
                         int32 channels, unsigned long flags,
                         std::vector<jack_port_t*>* ports,
                         std::vector<std::string>* names);

class JackClient {
public:
	// Connects to the server `server` (the default server when empty) as
	// `name`, never starting a server. NULL with `*error` set (one line)
	// when no server runs or it refuses the client.
	static std::unique_ptr<JackClient> Open(const std::string& server,
	                                        const std::string& name,
	                                        std::string* error);
	// Deactivates (unless the server went away) and closes the client.
	~JackClient();

	jack_client_t* Handle() const { return fClient; }
	// The name the server gave the client (it may add a suffix).
	std::string Name() const;
	// What to call the server in messages.
	const std::string& ServerLabel() const { return fServerLabel; }
	jack_nframes_t Rate() const { return fRate; }
	jack_nframes_t Period() const {
		return fPeriod.load(std::memory_order_acquire);
	}

	// Host's thread, before Activate.
	void AddEndpoint(std::shared_ptr<JackEndpoint> endpoint);
	bool Activate(std::string* error);
	// Host's thread: connects port `from` to port `to`, by full names.
	bool Connect(const std::string& from, const std::string& to,
	             std::string* error);
	// The full names of the server's physical ports with `flags`
	// (JackPortIsOutput for capture, JackPortIsInput for playback).
	std::vector<std::string> PhysicalPorts(unsigned long flags) const;
	// Whether a port of that full name exists.
	bool HasPort(const std::string& name) const;
	// Asks every endpoint for its latencies now.
	void UpdateLatencies();
	// Any thread but JACK's: has JACK work the graph's latencies out again
	// (its latency callbacks follow).
	void RecomputeLatencies();

	// What the stream adds from its capture to its playback, as the JACK
	// source stamps its buffers: the frames from a sample's capture (at the
	// source ports' capture latency before they get it) to its playback
	// (a JACK sink's playback latency after its ports give it). -1 until the
	// source started. The endpoints report it on their ports.
	void SetStreamDelay(int64 frames) {
		fStreamDelay.store(frames, std::memory_order_release);
	}
	int64 StreamDelay() const {
		return fStreamDelay.load(std::memory_order_acquire);
	}

	// Any thread.
	bool ServerGone() const { return fGone.load(std::memory_order_acquire); }
	// Why the server shut the client down; empty until it did.
	std::string ShutdownReason() const;
	// The xruns the server reported since Activate.
	int64 Xruns() const { return fXruns.load(std::memory_order_acquire); }

	// The clock, any thread. Frames count from the first frame after
	// Activate; performance time is the system time at Activate plus the
	// frames since then at the server's rate, so that it runs at the speed
	// of the server's clock, not of the system's.
	double FrameForPerformanceTime(bigtime_t performanceTime) const;
	bigtime_t PerformanceTimeForFrame(double frame) const;
	// The system time at which frame `frame` is, by JACK's own estimate of
	// its clock against the system clock (its DLL), and the reverse. Once
	// the server went away, both go on at the nominal rate from the last
	// cycle, so that a graph on this clock can still be stopped.
	bigtime_t RealTimeForFrame(double frame) const;
	double FrameForRealTime(bigtime_t realTime) const;
	// The frame JACK's clock is at now, by JACK's own estimate.
	int64 CurrentFrame() const;
	// The first frame of the cycle now running (or the last one), and the
	// system time at which it began.
	int64 CycleFrame() const {
		return fCycleFrame.load(std::memory_order_acquire);
	}
	bigtime_t CycleTime() const {
		return fCycleTime.load(std::memory_order_acquire);
	}

private:
	JackClient(jack_client_t* client, const std::string& serverLabel);
	JackClient(const JackClient&) = delete;
	JackClient& operator=(const JackClient&) = delete;

	int64 Extend(jack_nframes_t frame) const;
	// jack_get_time() less system_time(), now.
	bigtime_t JackTimeOffset() const;

	static int ProcessCallback(jack_nframes_t frames, void* self);
	static void LatencyCallback(jack_latency_callback_mode_t mode, void* self);
	static int XrunCallback(void* self);
	static int BufferSizeCallback(jack_nframes_t frames, void* self);
	static void ShutdownCallback(jack_status_t code, const char* reason,
	                             void* self);

	jack_client_t* fClient;
	std::string fServerLabel;
	jack_nframes_t fRate;
	std::atomic<jack_nframes_t> fPeriod;
	std::vector<std::shared_ptr<JackEndpoint>> fEndpoints;
	bool fActive = false;

	// The frame clock: JACK's 32-bit frame time at the origin, the system
	// time there, and the last cycle's first frame (64-bit, from the
	// origin) and its system time, written by the process callback.
	jack_nframes_t fOriginFrame = 0;
	bigtime_t fOriginTime = 0;
	std::atomic<int64> fCycleFrame{0};
	std::atomic<bigtime_t> fCycleTime{0};
	// JACK's clock less the system's at Activate, for the process callback
	// (which makes no system calls of its own).
	std::atomic<bigtime_t> fTimeOffset{0};
	jack_nframes_t fLastFrame32 = 0;
	bool fCycled = false;

	std::atomic<int64> fStreamDelay{-1};
	std::atomic<int64> fXruns{0};
	std::atomic<bool> fGone{false};
	// Written once by the shutdown callback before fGone is set.
	char fShutdownReason[256] = {};
};
