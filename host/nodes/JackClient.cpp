// One JACK client for the host; see JackClient.h for which thread runs
// what.
#include "JackClient.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "OS.h"

// Connects the host to a JACK server, runs its endpoints from JACK's callbacks, and converts
// between frames, performance time and system time. A client is opened, given its endpoints and
// then activated; from there each process cycle advances a 64-bit frame count and hands it to the
// endpoints in turn. The clock methods extend JACK's wrapping 32-bit frame times around that
// count. Once the shutdown callback sets fGone, the real-time conversions stop asking JACK and
// extrapolate from the last cycle stored. The free functions carry latencies between an endpoint's
// ports and what those are connected to.
JackEndpoint::~JackEndpoint() {}

bool jack_connected_latency(jack_client_t* client, jack_port_t* port,
                            jack_latency_callback_mode_t mode,
                            jack_latency_range_t* range) {
	*range = {0, 0};
	const char** connections = jack_port_get_all_connections(client, port);
	if (connections == NULL)
		return false;
	bool found = false;
	for (const char** name = connections; *name != NULL; name++) {
		jack_port_t* other = jack_port_by_name(client, *name);
		if (other == NULL)
			continue;
		jack_latency_range_t its;
		jack_port_get_latency_range(other, mode, &its);
		// The first range found replaces the initial zeros; without the `found` test the minimum
		// would stay 0. Later ones widen it: {64, 128} and then {32, 256} give {32, 256}.
		if (!found || its.min < range->min)
			range->min = its.min;
		if (!found || its.max > range->max)
			range->max = its.max;
		found = true;
	}
	jack_free(connections);
	return found;
}

jack_latency_range_t
jack_update_latencies(jack_client_t* client,
                      const std::vector<jack_port_t*>& ports,
                      jack_latency_callback_mode_t mode) {
	jack_latency_range_t total = {0, 0};
	bool first = true;
	for (jack_port_t* port : ports) {
		jack_latency_range_t range;
		bool connected = jack_connected_latency(client, port, mode, &range);
		// An unconnected port is still set, to {0, 0}, so that no latency of an earlier connection
		// stays on it. It is then left out of the total, whose minimum it would pull down to 0.
		jack_port_set_latency_range(port, mode, &range);
		if (!connected)
			continue;
		total.min = first ? range.min : std::min(total.min, range.min);
		total.max = first ? range.max : std::max(total.max, range.max);
		first = false;
	}
	return total;
}

void jack_register_ports(jack_client_t* client, const std::string& prefix,
                         int32 channels, unsigned long flags,
                         std::vector<jack_port_t*>* ports,
                         std::vector<std::string>* names) {
	for (int32 i = 0; i < channels; i++) {
		std::string name = prefix + "_" + std::to_string(i + 1);
		jack_port_t* port = jack_port_register(
		    client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
		if (port == NULL)
			break;
		ports->push_back(port);
		// The full name, with the client's name in front, is what Connect and HasPort look ports
		// up by; the short `name` would not do.
		names->push_back(jack_port_name(port));
	}
}

void jack_clear_latencies(const std::vector<jack_port_t*>& ports,
                          jack_latency_callback_mode_t mode) {
	jack_latency_range_t none = {0, 0};
	for (jack_port_t* port : ports)
		jack_port_set_latency_range(port, mode, &none);
}

void jack_set_latencies(const std::vector<jack_port_t*>& ports,
                        jack_latency_callback_mode_t mode, int64 frames) {
	// Clamped before the cast, since a negative count would otherwise wrap to a huge unsigned one:
	// -1 becomes 0, not 4294967295.
	const jack_nframes_t value = static_cast<jack_nframes_t>(
	    std::clamp<int64>(frames, 0, INT32_MAX));
	jack_latency_range_t range = {value, value};
	for (jack_port_t* port : ports)
		jack_port_set_latency_range(port, mode, &range);
}

namespace {

// libjack prints its own complaints on standard error (a missing server
// among them, in several lines); velmor-run says what went wrong in one.
void quiet_jack_error(const char*) {}

constexpr int kOpenAttempts = 5;
constexpr bigtime_t kOpenRetryDelay = 200000;

} // namespace

std::unique_ptr<JackClient> JackClient::Open(const std::string& server,
                                             const std::string& name,
                                             std::string* error) {
	// Both functions are set for the whole process, and before the first open, whose failure would
	// already print.
	jack_set_error_function(quiet_jack_error);
	jack_set_info_function(quiet_jack_error);
	jack_options_t options = JackNoStartServer;
	if (!server.empty())
		options = static_cast<jack_options_t>(options | JackServerName);
	jack_status_t status = static_cast<jack_status_t>(0);
	jack_client_t* client = NULL;
	// Up to five tries with 200 ms between them, so a server that keeps failing costs 800 ms of
	// sleep before the error is reported.
	for (int attempt = 0; attempt < kOpenAttempts; attempt++) {
		if (attempt > 0)
			snooze(kOpenRetryDelay);
		client = server.empty()
		             ? jack_client_open(name.c_str(), options, &status)
		             : jack_client_open(name.c_str(), options, &status,
		                                server.c_str());
		// A server that is there but busy (a client of its own coming or
		// going) may fail a request now and then; a missing one fails at
		// once.
		if (client != NULL || !(status & JackServerError))
			break;
	}
	std::string label = server.empty() ? std::string("the JACK server")
	                                   : "the JACK server '" + server + "'";
	if (client == NULL) {
		if (status & JackServerFailed) {
			*error = "cannot connect to " + label + ": it is not running";
		} else if (status & JackNameNotUnique) {
			*error = "the JACK client name '" + name + "' is taken";
		} else if (status & JackVersionError) {
			*error = "cannot connect to " + label +
			         ": it speaks another protocol version";
		} else {
			// No known cause matched, so the raw status bits go into the message in hexadecimal:
			// 33 reads 0x21.
			char text[64];
			snprintf(text, sizeof(text), "0x%x", static_cast<unsigned>(status));
			*error =
			    "cannot connect to " + label + " (JACK status " + text + ")";
		}
		return NULL;
	}
	return std::unique_ptr<JackClient>(new JackClient(client, label));
}

JackClient::JackClient(jack_client_t* client, const std::string& serverLabel)
    : fClient(client), fServerLabel(serverLabel),
      fRate(jack_get_sample_rate(client)),
      fPeriod(jack_get_buffer_size(client)) {
	// The callbacks are set while the client is inactive, as JACK requires. They keep `this`, so
	// the object must stay at its address until the client is closed.
	jack_set_process_callback(fClient, ProcessCallback, this);
	jack_set_latency_callback(fClient, LatencyCallback, this);
	jack_set_xrun_callback(fClient, XrunCallback, this);
	jack_set_buffer_size_callback(fClient, BufferSizeCallback, this);
	jack_on_info_shutdown(fClient, ShutdownCallback, this);
}

JackClient::~JackClient() {
	// Deactivating first ends the process cycles while the endpoints still exist. With the server
	// gone there is nothing to deactivate, but the handle must still be closed.
	if (fActive && !ServerGone())
		jack_deactivate(fClient);
	jack_client_close(fClient);
}

std::string JackClient::Name() const {
	const char* name = jack_get_client_name(fClient);
	return name != NULL ? name : "";
}

void JackClient::AddEndpoint(std::shared_ptr<JackEndpoint> endpoint) {
	fEndpoints.push_back(std::move(endpoint));
}

bool JackClient::Activate(std::string* error) {
	// The origin is one instant read on two clocks, so the two reads stay next to each other. All
	// of the clock is set before jack_activate, because the first cycle may run before that call
	// returns.
	fOriginFrame = jack_frame_time(fClient);
	fOriginTime = system_time();
	fTimeOffset.store(JackTimeOffset(), std::memory_order_relaxed);
	fCycleFrame.store(0, std::memory_order_release);
	fCycleTime.store(fOriginTime, std::memory_order_release);
	if (jack_activate(fClient) != 0) {
		*error = "cannot activate the JACK client on " + fServerLabel;
		return false;
	}
	fActive = true;
	return true;
}

bool JackClient::Connect(const std::string& from, const std::string& to,
                         std::string* error) {
	int result = jack_connect(fClient, from.c_str(), to.c_str());
	// EEXIST means that the two ports were connected already, which is what the caller wants.
	if (result == 0 || result == EEXIST)
		return true;
	*error = "cannot connect JACK port " + from + " to " + to;
	return false;
}

std::vector<std::string> JackClient::PhysicalPorts(unsigned long flags) const {
	std::vector<std::string> names;
	const char** ports = jack_get_ports(fClient, NULL, JACK_DEFAULT_AUDIO_TYPE,
	                                    flags | JackPortIsPhysical);
	if (ports == NULL)
		return names;
	for (const char** port = ports; *port != NULL; port++)
		names.push_back(*port);
	jack_free(ports);
	return names;
}

bool JackClient::HasPort(const std::string& name) const {
	return jack_port_by_name(fClient, name.c_str()) != NULL;
}

void JackClient::UpdateLatencies() {
	for (const std::shared_ptr<JackEndpoint>& endpoint : fEndpoints) {
		endpoint->UpdateLatency(JackCaptureLatency);
		endpoint->UpdateLatency(JackPlaybackLatency);
	}
}

void JackClient::RecomputeLatencies() {
	if (!ServerGone())
		jack_recompute_total_latencies(fClient);
}

std::string JackClient::ShutdownReason() const {
	if (!ServerGone())
		return "";
	return fShutdownReason;
}

// #pragma mark - The clock

int64 JackClient::Extend(jack_nframes_t frame) const {
	// The signed 32-bit difference from the last cycle carries a frame time over the wrap, and may
	// be negative for an earlier frame. With an origin of 4294967000 and the cycle at 200, the
	// reference is 4294967200; frame time 104 lies 200 after it, giving 400. This holds within
	// 2^31 frames of the cycle.
	int64 reference = fCycleFrame.load(std::memory_order_acquire);
	jack_nframes_t reference32 =
	    static_cast<jack_nframes_t>(reference + fOriginFrame);
	return reference + static_cast<int32>(frame - reference32);
}

bigtime_t JackClient::JackTimeOffset() const {
	// JACK's clock may be another one than system_time()'s (libjack reads
	// CLOCK_MONOTONIC_RAW where there is one, which NTP does not slew), so
	// the two are compared each time they meet.
	// Of three readings, the one taken in the shortest time: a thread
	// preempted between its reads would be off by half the wait.
	bigtime_t offset = 0;
	bigtime_t shortest = INT64_MAX;
	for (int reading = 0; reading < 3; reading++) {
		bigtime_t before = system_time();
		bigtime_t jack = static_cast<bigtime_t>(jack_get_time());
		bigtime_t after = system_time();
		if (after - before < shortest) {
			shortest = after - before;
			// JACK's reading is set against the middle of the two system readings: 5002 between
			// 1000 and 1004 gives an offset of 4000.
			offset = jack - (before + after) / 2;
		}
	}
	return offset;
}

double JackClient::FrameForPerformanceTime(bigtime_t performanceTime) const {
	return static_cast<double>(performanceTime - fOriginTime) * fRate / 1e6;
}

bigtime_t JackClient::PerformanceTimeForFrame(double frame) const {
	// floor rounds down on both sides of the origin, where a plain cast would round towards it. At
	// 48000 Hz frame 1 is 20 µs after the origin and frame -1 is 21 µs before it.
	return fOriginTime +
	       static_cast<bigtime_t>(std::floor(frame * 1e6 / fRate));
}

bigtime_t JackClient::RealTimeForFrame(double frame) const {
	if (ServerGone()) {
		// JACK can't be asked any more, so the time runs on from the last cycle at the nominal
		// rate: at 48000 Hz, 480 frames past it are 10000 µs later.
		int64 cycle = fCycleFrame.load(std::memory_order_acquire);
		bigtime_t at = fCycleTime.load(std::memory_order_acquire);
		return at + static_cast<bigtime_t>((frame - cycle) * 1e6 / fRate);
	}
	// JACK converts whole 32-bit frames only. The whole part goes through it, wrapping in the cast
	// as JACK's own count does, and the fraction is added at the nominal rate.
	double whole = std::floor(frame);
	jack_nframes_t frame32 =
	    static_cast<jack_nframes_t>(static_cast<int64>(whole) + fOriginFrame);
	return static_cast<bigtime_t>(jack_frames_to_time(fClient, frame32)) -
	       JackTimeOffset() +
	       static_cast<bigtime_t>((frame - whole) * 1e6 / fRate);
}

double JackClient::FrameForRealTime(bigtime_t realTime) const {
	if (ServerGone()) {
		int64 cycle = fCycleFrame.load(std::memory_order_acquire);
		bigtime_t at = fCycleTime.load(std::memory_order_acquire);
		return cycle + static_cast<double>(realTime - at) * fRate / 1e6;
	}
	// The system time is moved onto JACK's clock first, the reverse of the subtraction in
	// RealTimeForFrame.
	const bigtime_t jackTime = realTime + JackTimeOffset();
	jack_nframes_t frame32 =
	    jack_time_to_frames(fClient, static_cast<jack_time_t>(jackTime));
	int64 frame = Extend(frame32);
	bigtime_t at =
	    static_cast<bigtime_t>(jack_frames_to_time(fClient, frame32));
	// Within the frame, by the nominal rate.
	double part = static_cast<double>(jackTime - at) * fRate / 1e6;
	// JACK may pick a frame that begins slightly after jackTime, which makes `part` negative; the
	// clamp keeps the result from `frame` to one frame later.
	return frame + std::clamp(part, 0.0, 1.0);
}

int64 JackClient::CurrentFrame() const {
	return Extend(jack_frame_time(fClient));
}

// #pragma mark - Callbacks

int JackClient::ProcessCallback(jack_nframes_t frames, void* self) {
	JackClient* client = static_cast<JackClient*>(self);
	jack_nframes_t frame32 = jack_last_frame_time(client->fClient);
	int64 frame;
	if (!client->fCycled) {
		// The first cycle is measured from the origin taken in Activate, as there is no earlier
		// cycle to count from.
		frame = static_cast<int32>(frame32 - client->fOriginFrame);
		client->fCycled = true;
	} else {
		// Adding the distance in JACK's frame time, not the cycle's length, also counts frames of
		// cycles that were missed. It carries the count over the 32-bit wrap: from 4294967040 to 0
		// is 256 frames.
		frame = client->fCycleFrame.load(std::memory_order_relaxed) +
		        static_cast<int32>(frame32 - client->fLastFrame32);
	}
	client->fLastFrame32 = frame32;
	// Uses the offset stored by Activate, since measuring it here would take system calls on the
	// real-time thread.
	client->fCycleTime.store(
	    static_cast<bigtime_t>(jack_frames_to_time(client->fClient, frame32)) -
	        client->fTimeOffset.load(std::memory_order_relaxed),
	    std::memory_order_release);
	client->fCycleFrame.store(frame, std::memory_order_release);
	// The clock is stored before the endpoints run, so CycleFrame and CycleTime already describe
	// this cycle inside Process.
	for (const std::shared_ptr<JackEndpoint>& endpoint : client->fEndpoints)
		endpoint->Process(frame, frames);
	return 0;
}

void JackClient::LatencyCallback(jack_latency_callback_mode_t mode,
                                 void* self) {
	JackClient* client = static_cast<JackClient*>(self);
	for (const std::shared_ptr<JackEndpoint>& endpoint : client->fEndpoints)
		endpoint->UpdateLatency(mode);
}

int JackClient::XrunCallback(void* self) {
	static_cast<JackClient*>(self)->fXruns.fetch_add(1,
	                                                 std::memory_order_acq_rel);
	return 0;
}

int JackClient::BufferSizeCallback(jack_nframes_t frames, void* self) {
	static_cast<JackClient*>(self)->fPeriod.store(frames,
	                                              std::memory_order_release);
	return 0;
}

void JackClient::ShutdownCallback(jack_status_t, const char* reason,
                                  void* self) {
	JackClient* client = static_cast<JackClient*>(self);
	// A second report returns here, so the reason is not rewritten while another thread may be
	// reading it.
	if (client->fGone.load(std::memory_order_acquire))
		return;
	const char* text =
	    reason != NULL && reason[0] != '\0' ? reason : "shut down";
	// The array starts zeroed and its last byte is never written, so a reason longer than 255
	// characters is cut short but still terminated.
	strncpy(client->fShutdownReason, text, sizeof(client->fShutdownReason) - 1);
	// This release store pairs with the acquire load in ServerGone: a thread that sees true also
	// sees the whole reason. It comes before the endpoints are told, so whatever they wake finds
	// the server gone.
	client->fGone.store(true, std::memory_order_release);
	for (const std::shared_ptr<JackEndpoint>& endpoint : client->fEndpoints)
		endpoint->ServerGone();
}
