// velmor-gst-peer: the job of velmor-run --null N done with GStreamer, for
// velmor-bench to compare the two as whole programs doing the same work.
// The tone is made the same way as velmor-run's (440 Hz, amplitude 0.5,
// stereo 32-bit float, each frame's sine from the last one's by a rotation),
// in buffers taken from a pool, not allocated one by one. A tee hands each
// buffer to N branches (queue ! fakesink), and every sink hashes every byte
// of every buffer with XXH3, as velmor-run's checksum sinks do. With --copy
// each branch first copies the buffer into memory of its own, as the Velmor
// node does for each of its outputs, and hashes the copy.
//
// At the end it checks that every sink has every buffer and the same hash,
// prints "buffers B sinks N checksum H" and exits 0; otherwise it exits 1.
//
// Threads: the main thread builds the pipeline and waits on its bus; the
// source's streaming thread makes the tone (need-data); each queue's
// streaming thread runs its sink's handoff.
//
// Usage: velmor-gst-peer --outputs N --buffers B [--frames F] [--copy]
//                        [--live]
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <xxhash.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace {

constexpr double kRate = 48000;
constexpr int kChannels = 2;
constexpr double kFrequency = 440;
constexpr float kAmplitude = 0.5f;

struct peer_options {
	int outputs = 3;
	long buffers = 1000;
	int frames = 512;
	bool copy = false;
	bool live = false;
};

struct source_state {
	GstBufferPool* pool = nullptr;
	long buffers = 0;
	long made = 0;
	int frames = 0;
	int64_t framesMade = 0;
};

// One branch's sink: its running hash and, with --copy, its own memory.
struct sink_state {
	XXH3_state_t* hash = nullptr;
	std::vector<uint8_t> own;
	bool copy = false;
	std::atomic<long> buffers{0};
};

// The same tone as velmor-run's tone source, frame for frame.
void fill_tone(float* samples, int frames, int64_t framesMade) {
	double cycles = kFrequency * double(framesMade) / kRate;
	cycles -= std::floor(cycles);
	const double phase = 2.0 * std::numbers::pi * cycles;
	const double step = 2.0 * std::numbers::pi * kFrequency / kRate;
	const double stepSin = std::sin(step);
	const double stepCos = std::cos(step);
	double sine = std::sin(phase);
	double cosine = std::cos(phase);
	for (int i = 0; i < frames; i++) {
		const float value = kAmplitude * float(sine);
		for (int channel = 0; channel < kChannels; channel++)
			*samples++ = value;
		const double nextSine = sine * stepCos + cosine * stepSin;
		cosine = cosine * stepCos - sine * stepSin;
		sine = nextSine;
	}
}

void need_data(GstAppSrc* src, guint, gpointer data) {
	source_state* state = static_cast<source_state*>(data);
	if (state->made >= state->buffers) {
		gst_app_src_end_of_stream(src);
		return;
	}
	GstBuffer* buffer = nullptr;
	if (gst_buffer_pool_acquire_buffer(state->pool, &buffer, nullptr) !=
	    GST_FLOW_OK) {
		gst_app_src_end_of_stream(src);
		return;
	}
	GstMapInfo map;
	if (gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
		fill_tone(reinterpret_cast<float*>(map.data), state->frames,
		          state->framesMade);
		gst_buffer_unmap(buffer, &map);
	}
	GST_BUFFER_PTS(buffer) =
	    gst_util_uint64_scale(state->framesMade, GST_SECOND, guint64(kRate));
	GST_BUFFER_DURATION(buffer) =
	    gst_util_uint64_scale(state->frames, GST_SECOND, guint64(kRate));
	state->framesMade += state->frames;
	state->made++;
	gst_app_src_push_buffer(src, buffer);
}

void handoff(GstElement*, GstBuffer* buffer, GstPad*, gpointer data) {
	sink_state* sink = static_cast<sink_state*>(data);
	GstMapInfo map;
	if (!gst_buffer_map(buffer, &map, GST_MAP_READ))
		return;
	if (sink->copy) {
		if (sink->own.size() < map.size)
			sink->own.resize(map.size);
		memcpy(sink->own.data(), map.data, map.size);
		XXH3_64bits_update(sink->hash, sink->own.data(), map.size);
	} else {
		XXH3_64bits_update(sink->hash, map.data, map.size);
	}
	gst_buffer_unmap(buffer, &map);
	sink->buffers.fetch_add(1, std::memory_order_relaxed);
}

bool parse(int argc, char** argv, peer_options* options) {
	for (int i = 1; i < argc; i++) {
		const std::string arg = argv[i];
		const bool hasValue = i + 1 < argc;
		if (arg == "--copy") {
			options->copy = true;
		} else if (arg == "--live") {
			options->live = true;
		} else if (arg == "--outputs" && hasValue) {
			options->outputs = atoi(argv[++i]);
		} else if (arg == "--buffers" && hasValue) {
			options->buffers = atol(argv[++i]);
		} else if (arg == "--frames" && hasValue) {
			options->frames = atoi(argv[++i]);
		} else {
			fprintf(stderr,
			        "velmor-gst-peer: unknown or incomplete option %s\n",
			        arg.c_str());
			return false;
		}
	}
	if (options->outputs < 1 || options->outputs > 1024 ||
	    options->buffers < 1 || options->frames < 1 ||
	    options->frames > 1 << 20) {
		fprintf(stderr, "velmor-gst-peer: --outputs 1..1024, --buffers and "
		                "--frames 1 or more\n");
		return false;
	}
	return true;
}

} // namespace

int main(int argc, char** argv) {
	gst_init(&argc, &argv);
	peer_options options;
	if (!parse(argc, argv, &options))
		return 2;

	const size_t bytes = size_t(options.frames) * kChannels * sizeof(float);
	GstCaps* caps = gst_caps_new_simple(
	    "audio/x-raw", "format", G_TYPE_STRING, "F32LE", "rate", G_TYPE_INT,
	    int(kRate), "channels", G_TYPE_INT, kChannels, "layout", G_TYPE_STRING,
	    "interleaved", nullptr);

	source_state source;
	source.buffers = options.buffers;
	source.frames = options.frames;
	source.pool = gst_buffer_pool_new();
	GstStructure* config = gst_buffer_pool_get_config(source.pool);
	gst_buffer_pool_config_set_params(config, caps, guint(bytes), 4, 0);
	if (!gst_buffer_pool_set_config(source.pool, config) ||
	    !gst_buffer_pool_set_active(source.pool, TRUE)) {
		fprintf(stderr, "velmor-gst-peer: no buffer pool\n");
		return 1;
	}

	GstElement* pipeline = gst_pipeline_new("peer");
	GstElement* src = gst_element_factory_make("appsrc", "source");
	GstElement* tee = gst_element_factory_make("tee", "tee");
	if (pipeline == nullptr || src == nullptr || tee == nullptr) {
		fprintf(stderr, "velmor-gst-peer: appsrc or tee missing\n");
		return 1;
	}
	g_object_set(src, "caps", caps, "format", GST_FORMAT_TIME, "is-live",
	             gboolean(options.live), nullptr);
	GstAppSrcCallbacks callbacks = {};
	callbacks.need_data = need_data;
	gst_app_src_set_callbacks(GST_APP_SRC(src), &callbacks, &source, nullptr);
	gst_bin_add_many(GST_BIN(pipeline), src, tee, nullptr);
	gst_element_link(src, tee);

	std::vector<sink_state> sinks(size_t(options.outputs));
	for (sink_state& sink : sinks) {
		sink.hash = XXH3_createState();
		XXH3_64bits_reset(sink.hash);
		sink.copy = options.copy;
		GstElement* queue = gst_element_factory_make("queue", nullptr);
		GstElement* fakesink = gst_element_factory_make("fakesink", nullptr);
		if (queue == nullptr || fakesink == nullptr) {
			fprintf(stderr, "velmor-gst-peer: queue or fakesink missing\n");
			return 1;
		}
		g_object_set(fakesink, "sync", gboolean(options.live),
		             "signal-handoffs", TRUE, nullptr);
		g_signal_connect(fakesink, "handoff", G_CALLBACK(handoff), &sink);
		gst_bin_add_many(GST_BIN(pipeline), queue, fakesink, nullptr);
		if (!gst_element_link_many(tee, queue, fakesink, nullptr)) {
			fprintf(stderr, "velmor-gst-peer: a branch did not link\n");
			return 1;
		}
	}
	gst_caps_unref(caps);

	gst_element_set_state(pipeline, GST_STATE_PLAYING);
	GstBus* bus = gst_element_get_bus(pipeline);
	GstMessage* message = gst_bus_timed_pop_filtered(
	    bus, GST_CLOCK_TIME_NONE,
	    GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
	bool ok =
	    message != nullptr && GST_MESSAGE_TYPE(message) == GST_MESSAGE_EOS;
	if (message != nullptr && !ok) {
		GError* error = nullptr;
		gst_message_parse_error(message, &error, nullptr);
		fprintf(stderr, "velmor-gst-peer: %s\n",
		        error != nullptr ? error->message : "error");
		g_clear_error(&error);
	}
	if (message != nullptr)
		gst_message_unref(message);
	gst_object_unref(bus);
	gst_element_set_state(pipeline, GST_STATE_NULL);

	const uint64_t checksum = XXH3_64bits_digest(sinks.front().hash);
	for (sink_state& sink : sinks) {
		if (sink.buffers.load() != options.buffers ||
		    XXH3_64bits_digest(sink.hash) != checksum)
			ok = false;
		XXH3_freeState(sink.hash);
	}
	gst_object_unref(pipeline);
	gst_buffer_pool_set_active(source.pool, FALSE);
	gst_object_unref(source.pool);
	printf("buffers %ld sinks %d checksum %016" PRIx64 "\n", options.buffers,
	       options.outputs, checksum);
	if (!ok)
		fprintf(stderr, "velmor-gst-peer: a sink missed buffers or bytes\n");
	return ok ? 0 : 1;
}
