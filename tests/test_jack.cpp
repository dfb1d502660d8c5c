// velmor-run with JACK endpoints, against JACK servers of the tests' own
// (the dummy driver, under unique names): what is played to a JACK sink
// comes back sample for sample through a JACK source, a recording has the
// length asked for, a missing server is a clear error that leaves nothing
// behind, and a server that dies mid-run ends the run cleanly. velmor-run
// runs as child processes; the test's main thread waits on them.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "JackClient.h"
#include "JackServer.h"
#include "JackSink.h"
#include "JackTimeSource.h"
#include "OS.h"
#include "TestSupport.h"

namespace {

// A run that fails should never take this long; it only bounds a hang.
constexpr bigtime_t kRunTimeout = 60000000;

struct run_result {
	int status = -1;
	std::string out;
	std::string err;
};

std::string read_text(const std::string& path) {
	std::ifstream file(path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// velmor-run as a child in folder `dir`, its output in files there.
class VelmorRun {
public:
	VelmorRun(const std::vector<std::string>& args, const TempDir& dir,
	          const std::string& tag)
	    : fOut(dir / ("." + tag + ".out")), fErr(dir / ("." + tag + ".err")) {
		std::vector<std::string> all = {VELMOR_RUN_PATH};
		all.insert(all.end(), args.begin(), args.end());
		std::vector<char*> argv;
		for (std::string& arg : all)
			argv.push_back(arg.data());
		argv.push_back(nullptr);
		const std::string folder = dir.Path().string();
		fPid = fork();
		if (fPid == 0) {
			int out = open(fOut.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			int err = open(fErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
			dup2(out, STDOUT_FILENO);
			dup2(err, STDERR_FILENO);
			if (chdir(folder.c_str()) != 0)
				_exit(127);
			execv(VELMOR_RUN_PATH, argv.data());
			_exit(127);
		}
	}
	~VelmorRun() {
		if (fPid > 0) {
			kill(fPid, SIGKILL);
			waitpid(fPid, nullptr, 0);
		}
	}

	void Signal(int signal) { kill(fPid, signal); }

	// Waits for the end: its exit status (128 + signal when killed, -1
	// when it did not end in time) and what it printed.
	run_result Wait(bigtime_t timeout = kRunTimeout) {
		run_result result;
		int status = 0;
		bigtime_t deadline = system_time() + timeout;
		for (;;) {
			pid_t done = waitpid(fPid, &status, WNOHANG);
			if (done == fPid)
				break;
			if (system_time() > deadline) {
				kill(fPid, SIGKILL);
				waitpid(fPid, &status, 0);
				fPid = -1;
				result.status = -1;
				result.out = read_text(fOut);
				result.err = read_text(fErr) + "\n(did not end in time)";
				return result;
			}
			usleep(10000);
		}
		fPid = -1;
		result.status =
		    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
		result.out = read_text(fOut);
		result.err = read_text(fErr);
		return result;
	}

private:
	std::string fOut;
	std::string fErr;
	pid_t fPid = -1;
};

struct sound {
	int rate = 0;
	int channels = 0;
	std::vector<float> samples;
	int64_t Frames() const {
		return channels == 0 ? 0 : int64_t(samples.size()) / channels;
	}
};

bool read_sound(const std::string& path, sound* out) {
	SF_INFO info = {};
	SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
	if (file == nullptr)
		return false;
	out->rate = info.samplerate;
	out->channels = info.channels;
	out->samples.resize(size_t(info.frames) * info.channels);
	sf_readf_float(file, out->samples.data(), info.frames);
	sf_close(file);
	return true;
}

// A float WAV of `silence` frames of silence, then `frames` frames of a
// pattern no sample of which is 0.
void write_pattern(const std::string& path, int rate, int channels,
                   int64_t silence, int64_t frames) {
	SF_INFO info = {};
	info.samplerate = rate;
	info.channels = channels;
	info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
	SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
	ASSERT_NE(file, nullptr);
	std::vector<float> samples(size_t(frames) * channels);
	std::vector<float> quiet(size_t(silence) * channels, 0.0f);
	sf_writef_float(file, quiet.data(), silence);
	uint32_t state = 12345;
	for (float& sample : samples) {
		state = state * 1664525u + 1013904223u;
		sample = (float((state >> 8) & 0xffff) / 65536.0f - 0.5f) * 1.6f;
		if (sample == 0.0f)
			sample = 0.25f;
	}
	sf_writef_float(file, samples.data(), frames);
	sf_close(file);
}

// The number after `key` in the line of `text` that starts with `line`,
// or -1.
int64_t summary_value(const std::string& text, const std::string& line,
                      const std::string& key) {
	std::istringstream lines(text);
	std::string current;
	while (std::getline(lines, current)) {
		if (current.rfind(line, 0) != 0)
			continue;
		size_t at = current.find(key);
		if (at == std::string::npos)
			return -1;
		return std::strtoll(current.c_str() + at + key.size(), nullptr, 10);
	}
	return -1;
}

// Every test needs a server of its own; none can run where jackd cannot.
#define START_JACK(server, ...)                                                \
	JackServer server{__VA_ARGS__};                                            \
	if (!server.Running())                                                     \
	GTEST_SKIP() << "no JACK server can be started here: " << server.Failure()

// #pragma mark - The clock

TEST(JackClock, MapsPerformanceTimeToSystemTimeAndBack) {
	START_JACK(server);
	std::string error;
	std::unique_ptr<JackClient> client =
	    JackClient::Open(server.Name(), "clock", &error);
	ASSERT_NE(client, nullptr) << error;
	ASSERT_TRUE(client->Activate(&error)) << error;
	JackTimeSource clock(*client);
	usleep(200000);

	// The dummy driver keeps time by the system's clock, so a second of the
	// one is a second of the other, give or take JACK's estimate of a
	// cycle (a period is 21 ms).
	const bigtime_t performanceBefore = clock.Now();
	const bigtime_t systemBefore = system_time();
	usleep(1000000);
	const bigtime_t performanceAfter = clock.Now();
	const bigtime_t systemAfter = system_time();
	EXPECT_NEAR(double(performanceAfter - performanceBefore),
	            double(systemAfter - systemBefore), 30000);

	// The frame for the system time now is the one JACK says it is at,
	// within 10 ms (libjack's clock is not system_time()'s: the two are
	// told apart).
	const double frame = client->FrameForRealTime(system_time());
	EXPECT_NEAR(frame, double(client->CurrentFrame()), 480.0);

	// A performance time comes as far ahead in system time as it is ahead
	// of Now, and maps back to itself within a frame.
	for (bigtime_t ahead :
	     {bigtime_t(0), bigtime_t(50000), bigtime_t(500000)}) {
		SCOPED_TRACE(std::to_string(ahead) + " us ahead");
		const bigtime_t performance = clock.Now() + ahead;
		const bigtime_t real = clock.RealTimeFor(performance, 0);
		EXPECT_NEAR(double(real - system_time()), double(ahead), 30000);
		EXPECT_NEAR(double(clock.PerformanceTimeFor(real)), double(performance),
		            50);
		EXPECT_NEAR(double(clock.RealTimeFor(performance, 10000)),
		            double(clock.RealTimeFor(performance - 10000, 0)), 50);
	}
}

// #pragma mark - The sink's ring

// Fills a playback ring with records from `frame` on, each `frames` long,
// until one finds no room at once; returns the frame after the last queued.
int64 fill_playback_ring(JackPlayback& playback, int64 frame, int64 frames,
                         const std::vector<float>& samples) {
	while (playback.Queue(frame, samples.data(), frames, 0))
		frame += frames;
	return frame;
}

TEST(JackPlaybackRing, AWriterFindingTheRingFullIsWokenByTheCyclesThatMakeRoom) {
	START_JACK(server, jack_server_options{48000, 256, false});
	std::string error;
	std::unique_ptr<JackClient> client =
	    JackClient::Open(server.Name(), "ring", &error);
	ASSERT_NE(client, nullptr) << error;
	auto playback = std::make_shared<JackPlayback>(*client, 1, "out", 1024);
	auto ahead = std::make_shared<JackPlayback>(*client, 1, "ahead", 1024);
	ASSERT_EQ(playback->Channels(), 1);
	ASSERT_EQ(ahead->Channels(), 1);
	client->AddEndpoint(playback);
	client->AddEndpoint(ahead);
	ASSERT_TRUE(client->Activate(&error)) << error;
	const std::vector<float> samples(1024, 0.25f);

	// The ring holds seconds of sound that begins a tenth of a second from
	// now: the next record waits for the cycles to play some of it. A wait
	// that missed its wake-up would last all of its 20 s and fail.
	int64 next = fill_playback_ring(*playback, client->CurrentFrame() + 4800,
	                                1024, samples);
	EXPECT_EQ(playback->Overruns(), 1);
	const bigtime_t wait = 20000000;
	bigtime_t began = system_time();
	EXPECT_TRUE(playback->Queue(next, samples.data(), 1024, wait));
	EXPECT_LT(system_time() - began, wait / 2);
	EXPECT_EQ(playback->Overruns(), 1);

	// A ring full of sound a minute ahead, that no cycle plays yet, and the
	// server goes away while the writer waits: it is let go, and nothing is
	// counted against it.
	const int64 later = fill_playback_ring(
	    *ahead, client->CurrentFrame() + 60 * 48000, 1024, samples);
	const int64 overruns = ahead->Overruns();
	std::atomic<bool> queued{true};
	std::atomic<bigtime_t> returned{0};
	std::thread writer([&] {
		queued = ahead->Queue(later, samples.data(), 1024, wait);
		returned = system_time();
	});
	usleep(200000);
	began = system_time();
	server.Kill(SIGTERM);
	writer.join();
	EXPECT_FALSE(queued.load());
	EXPECT_LT(returned.load() - began, wait / 2);
	EXPECT_EQ(ahead->Overruns(), overruns);
}

// #pragma mark - Played and recorded

struct loopback_case {
	const char* name;
	// The server's period, in frames: buffers of 1024 frames meet cycles
	// at the same place each time, or at a different one each time.
	int period;
};

void PrintTo(const loopback_case& test, std::ostream* out) {
	*out << test.name;
}

class JackLoopback : public testing::TestWithParam<loopback_case> {};

TEST_P(JackLoopback, AFilePlayedToJackComesBackSampleForSample) {
	const loopback_case& test = GetParam();
	const int rate = 48000;
	const int period = test.period;
	jack_server_options options;
	options.rate = rate;
	options.period = period;
	START_JACK(server, options);

	TempDir dir;
	// The silence lets the recorder start its stream before anything
	// comes.
	const int64_t silence = 3 * rate / 2;
	const int64_t frames = 2 * rate;
	write_pattern(dir / "pattern.wav", rate, 2, silence, frames);

	// The recorder listens to the system's (silent) capture ports, and the
	// player's ports join them.
	VelmorRun recorder({"--jack-server", server.Name(), "--tolerate-xruns",
	                    "--jack-client", "rec", "--input",
	                    "jack:system:capture_1,system:capture_2", "--seconds",
	                    "7", "--output", "recorded.wav"},
	                   dir, "rec");
	ASSERT_TRUE(server.WaitForPort("rec:in_2")) << "the recorder has no ports";
	// Its ports come a moment before its stream starts.
	usleep(1000000);
	run_result played =
	    VelmorRun({"--jack-server", server.Name(), "--tolerate-xruns",
	               "--jack-client", "play", "--input", "pattern.wav",
	               "--output", "jack:rec:in_1,rec:in_2"},
	              dir, "play")
	        .Wait();
	run_result recorded = recorder.Wait();

	ASSERT_EQ(played.status, 0) << played.out << played.err;
	ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
	EXPECT_EQ(summary_value(played.out, "jack sink 1", "xruns "), 0)
	    << played.out;
	EXPECT_EQ(summary_value(played.out, "jack sink 1", "late "), 0)
	    << played.out;
	EXPECT_EQ(summary_value(recorded.out, "jack source", "xruns "), 0)
	    << recorded.out;
	EXPECT_EQ(summary_value(recorded.out, "jack source", "underruns "), 0)
	    << recorded.out;
	// Nothing plays what reaches the recorder's ports any later: the sink
	// asks Velmor for one period only.
	EXPECT_EQ(summary_value(played.out, "jack sink 1", "playback latency "), 0)
	    << played.out;
	EXPECT_GE(summary_value(played.out, "node: Velmor", "latency "),
	          int64_t(period) * 1000000 / rate)
	    << played.out;

	sound pattern;
	sound back;
	ASSERT_TRUE(read_sound(dir / "pattern.wav", &pattern));
	ASSERT_TRUE(read_sound(dir / "recorded.wav", &back));
	ASSERT_EQ(back.channels, 2);
	EXPECT_EQ(back.Frames(), 7 * rate);
	// The latency between the two is whatever comes before the first
	// sample that is not silence.
	int64_t offset = 0;
	while (offset < back.Frames() && back.samples[offset * 2] == 0.0f &&
	       back.samples[offset * 2 + 1] == 0.0f)
		offset++;
	RecordProperty("offset_frames", std::to_string(offset));
	EXPECT_GT(offset, 0) << "the recording began after the pattern did";
	ASSERT_LE(offset + frames, back.Frames())
	    << "the pattern did not all come back; it began at frame " << offset;
	int64_t differing = 0;
	int64_t firstDiffering = -1;
	for (int64_t i = 0; i < frames * 2; i++) {
		if (back.samples[offset * 2 + i] != pattern.samples[silence * 2 + i]) {
			if (firstDiffering < 0)
				firstDiffering = i / 2;
			differing++;
		}
	}
	EXPECT_EQ(differing, 0)
	    << "first at frame " << firstDiffering
	    << " of the pattern, which began at frame " << offset;
	// And nothing after it.
	for (int64_t i = (offset + frames) * 2; i < int64_t(back.samples.size());
	     i++) {
		ASSERT_EQ(back.samples[i], 0.0f) << "at frame " << i / 2;
	}
}

INSTANTIATE_TEST_SUITE_P(
    Periods, JackLoopback,
    testing::Values(loopback_case{"TwiceTheBuffer", 2048},
                    loopback_case{"OutOfStepWithTheBuffers", 1500}),
    [](const testing::TestParamInfo<loopback_case>& param) {
	    return std::string(param.param.name);
    });

// #pragma mark - The latency on the ports

// Two clients of the test's own: one writes each frame's number into its
// port, the other reads what comes back (two, so that the graph has no
// loop, which JACK would break with a period's delay). The distance
// between the two is what velmor-run adds from its JACK source's ports to
// its sink's.
constexpr int64_t kNumberSpan = int64_t(1) << 23;

struct number_feeder {
	jack_client_t* client = nullptr;
	jack_port_t* port = nullptr;

	static int Process(jack_nframes_t frames, void* arg) {
		number_feeder* self = static_cast<number_feeder*>(arg);
		const int64_t now = jack_last_frame_time(self->client);
		float* out =
		    static_cast<float*>(jack_port_get_buffer(self->port, frames));
		for (jack_nframes_t i = 0; i < frames; i++)
			out[i] =
			    float((now + i) % kNumberSpan + 1) / float(int64_t(1) << 24);
		return 0;
	}
};

struct number_probe {
	jack_client_t* client = nullptr;
	jack_port_t* port = nullptr;
	// Written by the process callback: the last, smallest and largest
	// distance seen, and the cycles that brought numbers.
	std::atomic<int64_t> last{-1};
	std::atomic<int64_t> least{INT64_MAX};
	std::atomic<int64_t> most{-1};
	std::atomic<int64_t> cycles{0};

	static int Process(jack_nframes_t frames, void* arg) {
		number_probe* self = static_cast<number_probe*>(arg);
		const int64_t now = jack_last_frame_time(self->client);
		const float* in =
		    static_cast<const float*>(jack_port_get_buffer(self->port, frames));
		if (in[0] == 0.0f)
			return 0;
		const int64_t number =
		    std::lround(double(in[0]) * double(int64_t(1) << 24)) - 1;
		const int64_t distance =
		    ((now - number) % kNumberSpan + kNumberSpan) % kNumberSpan;
		self->last.store(distance);
		if (distance < self->least.load())
			self->least.store(distance);
		if (distance > self->most.load())
			self->most.store(distance);
		self->cycles.fetch_add(1);
		return 0;
	}
};

jack_client_t* open_test_client(const JackServer& server, const char* name) {
	jack_status_t status;
	return jack_client_open(
	    name, static_cast<jack_options_t>(JackNoStartServer | JackServerName),
	    &status, server.Name().c_str());
}

// A JACK client that overruns its cycle on purpose now and then, so that
// the server has xruns while velmor-run records, whatever the load.
struct slow_client {
	jack_client_t* client = nullptr;
	std::atomic<int> cycles{0};

	static int Process(jack_nframes_t, void* arg) {
		auto* self = static_cast<slow_client*>(arg);
		// Every 20th cycle lasts three periods of 1024 frames at 48 kHz.
		if (self->cycles.fetch_add(1) % 20 == 10)
			usleep(64000);
		return 0;
	}
};

// Xruns during the stream are said in one line and make the exit status 4,
// the recording written all the same; --tolerate-xruns accepts them.
TEST(JackTrouble, XrunsFailTheRunUnlessToleratedAndTheFileIsWrittenEitherWay) {
	START_JACK(server);
	slow_client slow;
	slow.client = open_test_client(server, "slow");
	ASSERT_NE(slow.client, nullptr);
	jack_set_process_callback(slow.client, slow_client::Process, &slow);
	ASSERT_EQ(jack_activate(slow.client), 0);

	TempDir dir;
	// A sink latency that no late cycle reaches: what the runs may lose is
	// JACK's alone.
	const std::vector<std::string> recording = {
	    "--jack-server", server.Name(), "--input",        "jack",
	    "--seconds",     "3",           "--sink-latency", "2000000"};
	std::vector<std::string> strict = recording;
	strict.insert(strict.end(), {"--jack-client", "strict", "-o", "a.wav"});
	std::vector<std::string> tolerant = recording;
	tolerant.insert(tolerant.end(), {"--jack-client", "tolerant",
	                                 "--tolerate-xruns", "-o", "b.wav"});
	VelmorRun strictRun(strict, dir, "strict");
	VelmorRun tolerantRun(tolerant, dir, "tolerant");
	run_result strictResult = strictRun.Wait();
	run_result tolerantResult = tolerantRun.Wait();
	jack_deactivate(slow.client);
	jack_client_close(slow.client);

	ASSERT_GT(summary_value(strictResult.out, "jack: ", "frames (21.3 ms), "),
	          0)
	    << "no xruns: " << strictResult.out;
	EXPECT_EQ(strictResult.status, 4) << strictResult.out << strictResult.err;
	EXPECT_NE(strictResult.err.find("velmor-run: JACK: "), std::string::npos)
	    << strictResult.err;
	EXPECT_NE(strictResult.err.find("xruns"), std::string::npos)
	    << strictResult.err;
	EXPECT_NE(strictResult.out.find("result: failed"), std::string::npos);
	EXPECT_TRUE(std::filesystem::exists(dir / "a.wav"));

	ASSERT_GT(summary_value(tolerantResult.out, "jack: ", "frames (21.3 ms), "),
	          0)
	    << tolerantResult.out;
	EXPECT_EQ(tolerantResult.status, 0)
	    << tolerantResult.out << tolerantResult.err;
	EXPECT_NE(tolerantResult.err.find("(tolerated)"), std::string::npos)
	    << tolerantResult.err;
	EXPECT_TRUE(std::filesystem::exists(dir / "b.wav"));
}

class JackPortLatency : public testing::TestWithParam<int> {};

TEST_P(JackPortLatency, WhatThePortsReportIsWhatTheStreamAddsWithinAPeriod) {
	const int period = GetParam();
	jack_server_options options;
	options.rate = 48000;
	options.period = period;
	// Real-time scheduling where the machine grants it, as users run JACK
	// at small periods.
	options.realtime = true;
	auto realtime = std::make_unique<JackServer>(options);
	if (!realtime->Running()) {
		realtime.reset();
		options.realtime = false;
	}
	START_JACK(server, options);
	realtime.reset();

	number_feeder feeder;
	number_probe probe;
	feeder.client = open_test_client(server, "feeder");
	probe.client = open_test_client(server, "probe");
	ASSERT_NE(feeder.client, nullptr);
	ASSERT_NE(probe.client, nullptr);
	feeder.port = jack_port_register(feeder.client, "feed",
	                                 JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
	probe.port = jack_port_register(probe.client, "back",
	                                JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
	jack_set_process_callback(feeder.client, number_feeder::Process, &feeder);
	jack_set_process_callback(probe.client, number_probe::Process, &probe);
	ASSERT_EQ(jack_activate(feeder.client), 0);
	ASSERT_EQ(jack_activate(probe.client), 0);

	TempDir dir;
	// The buffer is one period: velmor-run's default with JACK endpoints.
	VelmorRun run({"--jack-server", server.Name(), "--tolerate-xruns",
	               "--input", "jack:feeder:feed", "--seconds", "4", "--output",
	               "jack:probe:back"},
	              dir, "loop");
	// The ports' latencies, once the stream runs and comes back, beside
	// the distance of the moment.
	for (int i = 0; i < 400 && probe.cycles.load() < 200; i++)
		usleep(10000);
	jack_latency_range_t capture = {0, 0};
	jack_latency_range_t playback = {0, 0};
	jack_port_get_latency_range(probe.port, JackCaptureLatency, &capture);
	jack_port_get_latency_range(feeder.port, JackPlaybackLatency, &playback);
	const int64_t added = probe.last.load();
	run_result result = run.Wait();
	jack_deactivate(probe.client);
	jack_deactivate(feeder.client);
	jack_client_close(probe.client);
	jack_client_close(feeder.client);

	ASSERT_GT(probe.cycles.load(), 0)
	    << "nothing came back\n" << result.out << result.err;
	SCOPED_TRACE("added " + std::to_string(added) + " frames (" +
	             std::to_string(probe.least.load()) + " to " +
	             std::to_string(probe.most.load()) + " over the run), " +
	             "reported " + std::to_string(capture.max) + " (capture) and " +
	             std::to_string(playback.max) + " (playback)\n" + result.out);
	EXPECT_EQ(capture.min, capture.max);
	EXPECT_LE(std::llabs(int64_t(capture.max) - added), period);
	EXPECT_LE(std::llabs(int64_t(playback.max) - added), period);
	const bool xruns = summary_value(result.out, "jack source", "xruns ") != 0;
	if (result.status == 0 && !xruns) {
		// Nothing came late, no cycle was lost: a fixed delay, no more than
		// the hand-off needs (a buffer of one period, and the period in
		// which the sink must have it).
		EXPECT_EQ(probe.least.load(), probe.most.load());
		EXPECT_LE(added, 3 * period);
	} else if (result.status != 0) {
		// A machine too busy for the period made a buffer late: it was
		// dropped, and said so, and the stream moved later by what it
		// lacked (the ports said that too, above).
		EXPECT_EQ(result.status, 4) << result.err;
		EXPECT_NE(result.err.find("dropped"), std::string::npos) << result.err;
	}
}

INSTANTIATE_TEST_SUITE_P(Periods, JackPortLatency, testing::Values(128, 256),
                         [](const testing::TestParamInfo<int>& param) {
	                         return "Period" + std::to_string(param.param);
                         });

struct length_case {
	const char* framesPerBuffer;
	const char* seconds;
	int64_t frames;
};

TEST(JackRecording, ARecordedToneHasTheLengthAskedFor) {
	START_JACK(server);
	const length_case cases[] = {
	    {"1024", "1.5", 72000},
	    // The last buffer is a short one.
	    {"1000", "1.2345", 59256},
	};
	for (const length_case& test : cases) {
		SCOPED_TRACE(std::string(test.framesPerBuffer) + " frames a buffer, " +
		             test.seconds + " s");
		TempDir dir;
		VelmorRun player({"--jack-server", server.Name(), "--tolerate-xruns",
		                  "--jack-client", "tone", "--seconds", "30",
		                  "--output", "jack:system:playback_1"},
		                 dir, "tone");
		ASSERT_TRUE(server.WaitForPort("tone:out_2"));
		run_result recorded =
		    VelmorRun({"--jack-server", server.Name(), "--tolerate-xruns",
		               "--jack-client", "rec", "--input", "jack:tone:out_1",
		               "--seconds", test.seconds, "--frames-per-buffer",
		               test.framesPerBuffer, "--output", "tone.wav"},
		              dir, "rec")
		        .Wait();
		player.Signal(SIGTERM);
		run_result played = player.Wait();
		EXPECT_EQ(played.status, 143) << played.err;
		// The player's sink told Velmor the playback latency of the
		// system's port (two periods of the dummy driver) and a period.
		const int64_t playback =
		    summary_value(played.out, "jack sink 1", "playback latency ");
		EXPECT_EQ(playback, 2 * 1024) << played.out;
		EXPECT_GE(summary_value(played.out, "node: Velmor", "latency "),
		          (playback + 1024) * 1000000 / 48000)
		    << played.out;
		ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;

		sound tone;
		ASSERT_TRUE(read_sound(dir / "tone.wav", &tone));
		EXPECT_EQ(tone.rate, 48000);
		EXPECT_EQ(tone.channels, 1);
		EXPECT_EQ(tone.Frames(), test.frames);
		// The tone, not silence: most of the second half is loud.
		int64_t loud = 0;
		for (int64_t i = tone.Frames() / 2; i < tone.Frames(); i++)
			loud += std::fabs(tone.samples[i]) > 0.1f;
		EXPECT_GT(loud, tone.Frames() / 4);
	}
}

TEST(JackRecording, CtrlCEndsARecordingWithoutSecondsAndKeepsTheFile) {
	START_JACK(server);
	TempDir dir;
	VelmorRun recorder({"--jack-server", server.Name(), "--tolerate-xruns",
	                    "--jack-client", "rec", "--input", "jack", "--output",
	                    "take.flac"},
	                   dir, "rec");
	ASSERT_TRUE(server.WaitForPort("rec:in_1"));
	usleep(1500000);
	recorder.Signal(SIGINT);
	run_result result = recorder.Wait();
	ASSERT_EQ(result.status, 0) << result.out << result.err;
	sound take;
	ASSERT_TRUE(read_sound(dir / "take.flac", &take));
	EXPECT_EQ(take.channels, 2);
	EXPECT_GT(take.Frames(), 0);
}

TEST(JackRecording, CtrlCEndsARecordingWhoseSinkStillHoldsTwoSecondsOfIt) {
	// The stream drains for two seconds after the signal: that is the run
	// going to its end, not a run that fails to stop. Recording mode, since
	// what a loaded machine makes late is not what this is about.
	START_JACK(server);
	TempDir dir;
	VelmorRun recorder({"--jack-server", server.Name(), "--tolerate-xruns",
	                    "--jack-client", "rec", "--input", "jack", "--output",
	                    "take.flac", "--mode", "recording", "--sink-latency",
	                    "2000000", "--play-out"},
	                   dir, "rec");
	ASSERT_TRUE(server.WaitForPort("rec:in_1"));
	usleep(1500000);
	recorder.Signal(SIGINT);
	run_result result = recorder.Wait();
	ASSERT_EQ(result.status, 0) << result.out << result.err;
	sound take;
	ASSERT_TRUE(read_sound(dir / "take.flac", &take));
	EXPECT_GT(take.Frames(), 0);
}

// #pragma mark - Failures

struct refusal_case {
	const char* name;
	std::vector<std::string> args;
	int status;
	const char* says;
};

TEST(JackFailures, WhatCannotRunIsRefusedInOneLineAndLeavesNoFile) {
	const std::string missing = "velmor-none-" + std::to_string(getpid());
	const refusal_case cases[] = {
	    {"a sink without a server",
	     {"--jack-server", missing, "--play", "--output", "copy.wav"},
	     3,
	     "is not running"},
	    {"a source without a server",
	     {"--jack-server", missing, "--input", "jack", "--output", "take.wav"},
	     3,
	     "is not running"},
	    {"offline with a JACK endpoint",
	     {"--jack-server", missing, "--mode", "offline", "--output", "jack"},
	     2,
	     "--mode offline"},
	    {"a JACK server option without an endpoint",
	     {"--jack-server", missing, "--output", "copy.wav"},
	     2,
	     "need a JACK endpoint"},
	};
	for (const refusal_case& test : cases) {
		SCOPED_TRACE(test.name);
		TempDir dir;
		run_result result = VelmorRun(test.args, dir, "run").Wait();
		EXPECT_EQ(result.status, test.status) << result.err;
		EXPECT_NE(result.err.find(test.says), std::string::npos) << result.err;
		EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1)
		    << result.err;
		std::vector<std::string> left;
		for (const std::string& name : dir.Names()) {
			if (name[0] != '.' || name.find(".partial") != std::string::npos)
				left.push_back(name);
		}
		EXPECT_TRUE(left.empty()) << left.front();
	}
}

TEST(JackFailures, AStreamOfAnotherRateThanTheServersIsRefusedWithNoResample) {
	START_JACK(server);
	TempDir dir;
	write_pattern(dir / "44100.wav", 44100, 2, 0, 4410);
	const std::vector<std::string> cases[] = {
	    {"--input", "44100.wav", "--play", "--output", "copy.wav"},
	    {"--rate", "44100", "--seconds", "1", "--play", "--output", "copy.wav"},
	};
	for (const std::vector<std::string>& test : cases) {
		SCOPED_TRACE(test[0] + " " + test[1]);
		std::vector<std::string> args = {"--jack-server", server.Name(),
		                                 "--tolerate-xruns", "--no-resample"};
		args.insert(args.end(), test.begin(), test.end());
		run_result result = VelmorRun(args, dir, "run").Wait();
		EXPECT_EQ(result.status, 1) << result.err;
		EXPECT_NE(result.err.find("does not convert"), std::string::npos)
		    << result.err;
		EXPECT_FALSE(std::filesystem::exists(dir / "copy.wav"));
		for (const std::string& name : dir.Names())
			EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
	}
}

// The signal-to-noise ratio of `got` (interleaved stereo, at `rate`) over
// frames [from, to), against the tones each channel should hold: the
// tones' best fit (amplitude and phase each, so that a delay of part of a
// frame costs nothing) is the signal, what is left the noise. The fitted
// amplitudes go to `amplitudes`, channel by channel.
double tone_snr(const std::vector<float>& got, int rate, int64_t from,
                int64_t to, const std::vector<std::vector<double>>& tones,
                std::vector<double>* amplitudes) {
	double signal = 0, noise = 0;
	for (size_t c = 0; c < tones.size(); c++) {
		const size_t n = tones[c].size() * 2;
		// Normal equations of the least-squares fit.
		std::vector<std::vector<double>> a(n, std::vector<double>(n + 1, 0));
		auto basis = [&](int64_t f, size_t k) {
			const double phase = 2 * M_PI * tones[c][k / 2] * double(f) / rate;
			return k % 2 == 0 ? std::cos(phase) : std::sin(phase);
		};
		for (int64_t f = from; f < to; f++) {
			const double y = got[size_t(f) * 2 + c];
			for (size_t r = 0; r < n; r++) {
				const double br = basis(f, r);
				for (size_t k = 0; k < n; k++)
					a[r][k] += br * basis(f, k);
				a[r][n] += br * y;
			}
		}
		for (size_t r = 0; r < n; r++) {
			for (size_t k = r + 1; k < n; k++) {
				const double m = a[k][r] / a[r][r];
				for (size_t q = r; q <= n; q++)
					a[k][q] -= m * a[r][q];
			}
		}
		std::vector<double> x(n);
		for (size_t r = n; r-- > 0;) {
			double sum = a[r][n];
			for (size_t k = r + 1; k < n; k++)
				sum -= a[r][k] * x[k];
			x[r] = sum / a[r][r];
		}
		for (size_t k = 0; k < n; k += 2)
			amplitudes->push_back(std::hypot(x[k], x[k + 1]));
		for (int64_t f = from; f < to; f++) {
			double fit = 0;
			for (size_t k = 0; k < n; k++)
				fit += x[k] * basis(f, k);
			const double y = got[size_t(f) * 2 + c];
			signal += fit * fit;
			noise += (y - fit) * (y - fit);
		}
	}
	return 10 * std::log10(signal / std::max(noise, 1e-30));
}

// A 44.1 kHz sound played to a 48 kHz server: the JACK sink converts it,
// and another program's JACK source, asked for 44.1 kHz, converts what it
// records back; that is the sound to within the converters' noise, from
// its first frame to its last.
TEST(JackResampling, A44100HzFileComesBackFromA48000HzServerAbove90DbSnr) {
	jack_server_options options;
	options.rate = 48000;
	START_JACK(server, options);
	TempDir dir;
	// Two seconds: a 997 Hz cosine left, four tones up to 15 kHz right,
	// neither of them zero at the first frame.
	const int rate = 44100;
	const int64_t frames = 2 * rate;
	const std::vector<std::vector<double>> tones = {
	    {997}, {1499, 4001, 9973, 15013}};
	std::vector<float> song(size_t(frames) * 2);
	for (int64_t f = 0; f < frames; f++) {
		const double t = double(f) / rate;
		song[size_t(f) * 2] = float(0.5 * std::cos(2 * M_PI * 997 * t));
		double right = 0;
		for (double hz : tones[1])
			right += 0.12 * std::cos(2 * M_PI * hz * t);
		song[size_t(f) * 2 + 1] = float(right);
	}
	{
		SF_INFO info = {};
		info.samplerate = rate;
		info.channels = 2;
		info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
		SNDFILE* file = sf_open((dir / "song.wav").c_str(), SFM_WRITE, &info);
		ASSERT_NE(file, nullptr);
		sf_writef_float(file, song.data(), frames);
		sf_close(file);
	}

	VelmorRun recorder({"--jack-server", server.Name(), "--tolerate-xruns",
	                    "--jack-client", "rec", "--input",
	                    "jack:system:capture_1,system:capture_2", "--rate",
	                    "44100", "--seconds", "6", "--output", "recorded.wav"},
	                   dir, "rec");
	ASSERT_TRUE(server.WaitForPort("rec:in_2")) << "the recorder has no ports";
	usleep(1000000);
	run_result played =
	    VelmorRun({"--jack-server", server.Name(), "--tolerate-xruns",
	               "--jack-client", "play", "--input", "song.wav", "--output",
	               "jack:rec:in_1,rec:in_2"},
	              dir, "play")
	        .Wait();
	run_result recorded = recorder.Wait();
	ASSERT_EQ(played.status, 0) << played.out << played.err;
	ASSERT_EQ(recorded.status, 0) << recorded.out << recorded.err;
	for (const run_result* run : {&played, &recorded})
		EXPECT_NE(run->err.find("not bit-exact"), std::string::npos)
		    << run->err;
	EXPECT_EQ(summary_value(played.out, "jack sink 1", "late "), 0)
	    << played.out;
	EXPECT_EQ(summary_value(recorded.out, "jack source", "underruns "), 0)
	    << recorded.out << recorded.err;

	sound back;
	ASSERT_TRUE(read_sound(dir / "recorded.wav", &back));
	ASSERT_EQ(back.rate, rate);
	EXPECT_EQ(back.Frames(), 6 * rate);
	// The song begins where the left channel first reaches half its
	// height, give or take the converters' ringing.
	int64_t start = 0;
	while (start < back.Frames() &&
	       std::fabs(back.samples[size_t(start) * 2]) < 0.25f)
		start++;
	ASSERT_LT(start + frames, back.Frames()) << "the song did not all come back";
	std::vector<float> heard(back.samples.begin() + start * 2,
	                         back.samples.begin() + (start + frames) * 2);
	std::vector<double> amplitudes;
	const double snr =
	    tone_snr(heard, rate, rate / 10, frames - rate / 10, tones, &amplitudes);
	RecordProperty("snr_db", std::to_string(snr));
	EXPECT_GT(snr, 90.0);
	// At the height it was played.
	ASSERT_EQ(amplitudes.size(), 5u);
	EXPECT_NEAR(amplitudes[0], 0.5, 0.001);
	for (size_t k = 1; k < 5; k++)
		EXPECT_NEAR(amplitudes[k], 0.12, 0.001) << k;
	// Its end came too, which the sink's converter held until the stream
	// was whole: the last 20 ms are there, not silence.
	double endPower = 0;
	for (int64_t f = frames - rate / 50; f < frames - rate / 100; f++)
		endPower += heard[size_t(f) * 2] * heard[size_t(f) * 2];
	EXPECT_GT(endPower / (rate / 100), 0.1);
}

struct death_case {
	const char* name;
	int signal;
	std::vector<std::string> endpoint;
};

void PrintTo(const death_case& test, std::ostream* out) {
	*out << test.name;
}

class JackServerDeath : public testing::TestWithParam<death_case> {};

TEST_P(JackServerDeath, EndsTheRunCleanlyAndKeepsWhatWasStreamed) {
	const death_case& test = GetParam();
	START_JACK(server);
	TempDir dir;
	std::vector<std::string> args = {
	    "--jack-server", server.Name(), "--tolerate-xruns", "--jack-client",
	    "run",           "--output",    "copy.wav"};
	args.insert(args.end(), test.endpoint.begin(), test.endpoint.end());
	VelmorRun run(args, dir, "run");
	ASSERT_TRUE(server.WaitForPort(
	    test.endpoint.back() == "--play" ? "run:out_1" : "run:in_1"));
	usleep(1500000);
	server.Kill(test.signal);
	run_result result = run.Wait();

	EXPECT_EQ(result.status, 5) << result.out << result.err;
	EXPECT_NE(result.err.find("went away"), std::string::npos) << result.err;
	sound copy;
	ASSERT_TRUE(read_sound(dir / "copy.wav", &copy)) << result.err;
	EXPECT_GT(copy.Frames(), 0);
	EXPECT_LT(copy.Frames(), 30 * 48000);
	for (const std::string& name : dir.Names())
		EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Endings, JackServerDeath,
    testing::Values(
        death_case{
            "PlayingWhenStopped", SIGTERM, {"--seconds", "30", "--play"}},
        death_case{"PlayingWhenKilled", SIGKILL, {"--seconds", "30", "--play"}},
        death_case{"RecordingWhenKilled", SIGKILL, {"--input", "jack"}}),
    [](const testing::TestParamInfo<death_case>& param) {
	    return std::string(param.param.name);
    });

} // namespace
