// velmor-run's SRT endpoints against SRT tools no one here wrote (ffmpeg)
// and against itself, on loopback only: what a caller sink sends an ffmpeg
// listener is the input exactly; what an ffmpeg caller sends a listener
// source is recorded exactly; a listener gives each of many callers, coming
// and going, an exact and contiguous part of the stream, while a caller that
// stops reading costs the others nothing; passphrases are checked and never
// shown; and an unreachable peer, a wrong passphrase or a port in use is one
// line and exit status 3. Every program runs as a child process, each wait
// bounded. Senders run in recording mode, at real speed: in real time a
// loaded machine can make a buffer late for the node, which then drops it
// for every consumer, whatever SRT does.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sndfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "OS.h"
#include "TestSupport.h"
#include "UdpRelay.h"

namespace {

// Bounds a hang; a run that works ends long before.
constexpr bigtime_t kRunTimeout = 60000000;
constexpr int kRate = 44100;
constexpr int kChannels = 2;
constexpr size_t kFrameBytes = kChannels * sizeof(float);

std::string read_file(const std::string& path) {
	std::ifstream file(path, std::ios::binary);
	std::stringstream bytes;
	bytes << file.rdbuf();
	return bytes.str();
}

// A stereo float WAV of noise, so that any part of it is found at one place
// only.
std::string make_noise_wav(const TempDir& dir, double seconds) {
	const std::string path = dir / "noise.wav";
	SF_INFO info = {};
	info.samplerate = kRate;
	info.channels = kChannels;
	info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
	SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
	EXPECT_NE(file, nullptr);
	std::mt19937 random(30);
	std::uniform_real_distribution<float> sample(-0.9f, 0.9f);
	std::vector<float> samples(static_cast<size_t>(seconds * kRate) *
	                           kChannels);
	for (float& value : samples)
		value = sample(random);
	sf_writef_float(file, samples.data(),
	                static_cast<sf_count_t>(samples.size() / kChannels));
	sf_close(file);
	return path;
}

// The samples of a WAV, as the bytes of little-endian floats.
std::string wav_bytes(const std::string& path) {
	SF_INFO info = {};
	SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
	if (file == nullptr)
		return std::string();
	std::vector<float> samples(static_cast<size_t>(info.frames) *
	                           static_cast<size_t>(info.channels));
	sf_readf_float(file, samples.data(), info.frames);
	sf_close(file);
	return std::string(reinterpret_cast<const char*>(samples.data()),
	                   samples.size() * sizeof(float));
}

// Where `part` lies in `whole`, on a frame boundary, when it is one exact
// contiguous piece of it; -1 when it is not.
long find_part(const std::string& whole, const std::string& part) {
	if (part.size() < 256 || part.size() % kFrameBytes != 0)
		return -1;
	size_t at = whole.find(part.substr(0, 256));
	if (at == std::string::npos || at % kFrameBytes != 0 ||
	    whole.compare(at, part.size(), part) != 0)
		return -1;
	return static_cast<long>(at);
}

// A UDP port on loopback that nothing uses now.
int free_udp_port() {
	int fd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
	socklen_t length = sizeof(address);
	getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
	close(fd);
	return ntohs(address.sin_port);
}

// Whether a UDP socket of this machine is bound to `port`: an SRT listener
// is listening once it is.
bool udp_port_bound(int port) {
	char hex[8];
	snprintf(hex, sizeof(hex), ":%04X ", port);
	for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
		std::ifstream lines(table);
		std::string line;
		while (std::getline(lines, line)) {
			// "  sl  local_address rem_address ...": the local address is
			// the second field.
			std::istringstream fields(line);
			std::string slot, local;
			fields >> slot >> local;
			if ((local + " ").find(hex) != std::string::npos)
				return true;
		}
	}
	return false;
}

std::string loopback(int port, const std::string& query = "") {
	return "srt://127.0.0.1:" + std::to_string(port) +
	       (query.empty() ? "" : "?" + query);
}

std::vector<std::string> velmor_run(const std::vector<std::string>& args) {
	std::vector<std::string> argv = {VELMOR_RUN_PATH};
	argv.insert(argv.end(), args.begin(), args.end());
	return argv;
}

// ffmpeg reading raw float stereo from SRT into a raw file.
std::vector<std::string> ffmpeg_receiver(const std::string& uri,
                                         const std::string& out,
                                         double seconds = 0) {
	std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-loglevel",
	                                 "error", "-nostdin", "-y", "-f", "f32le",
	                                 "-ar", std::to_string(kRate), "-ac",
	                                 std::to_string(kChannels), "-i", uri};
	if (seconds > 0) {
		argv.push_back("-t");
		argv.push_back(std::to_string(seconds));
	}
	argv.insert(argv.end(), {"-f", "f32le", out});
	return argv;
}

std::vector<std::string> in_path(std::vector<std::string> argv) {
	// ChildProcess wants a path as argv[0].
	if (argv[0] == "ffmpeg")
		argv[0] = "/usr/bin/ffmpeg";
	return argv;
}

int exit_status(ChildProcess& child, bigtime_t timeout = kRunTimeout) {
	int status = 0;
	if (!child.Wait(timeout, &status)) {
		ADD_FAILURE() << "still running after " << timeout / 1000000
		              << " s; stderr: " << child.Errors();
		return -1;
	}
	return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(Srt, ACallerSinkSendsAFloatWavToAnFfmpegListenerExactly) {
	TempDir dir;
	const std::string input = make_noise_wav(dir, 2);
	const int port = free_udp_port();
	ChildProcess ffmpeg(
	    "ffmpeg",
	    in_path(ffmpeg_receiver(loopback(port, "mode=listener"),
	                            dir / "got.raw")),
	    dir.Path().string());
	ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }));

	ChildProcess run("run",
	                 velmor_run({"--mode", "recording", "--input", input,
	                             "--output", loopback(port)}),
	                 dir.Path().string());
	EXPECT_EQ(exit_status(run), 0) << run.Errors();
	EXPECT_NE(run.Output().find("srt sink 1 (caller 127.0.0.1:"),
	          std::string::npos)
	    << run.Output();
	exit_status(ffmpeg);
	const std::string sent = wav_bytes(input);
	const std::string got = read_file(dir / "got.raw");
	EXPECT_EQ(got.size(), sent.size());
	EXPECT_TRUE(got == sent) << "ffmpeg wrote other samples than were sent";
}

TEST(Srt, AListenerSourceRecordsAnFfmpegCallerExactly) {
	TempDir dir;
	const std::string input = make_noise_wav(dir, 2);
	const int port = free_udp_port();
	ChildProcess run("run",
	                 velmor_run({"--input", loopback(port, "mode=listener"),
	                             "--sink-latency", "50000", "--output",
	                             dir / "got.wav"}),
	                 dir.Path().string());
	ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }));
	ChildProcess ffmpeg(
	    "ffmpeg",
	    {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
	     "-re", "-i", input, "-f", "f32le", loopback(port)},
	    dir.Path().string());
	EXPECT_EQ(exit_status(ffmpeg), 0) << ffmpeg.Errors();
	EXPECT_EQ(exit_status(run), 0) << run.Errors() << run.Output();
	EXPECT_NE(run.Output().find("srt source (listener 127.0.0.1:"),
	          std::string::npos)
	    << run.Output();
	const std::string got = wav_bytes(dir / "got.wav");
	// All of it, or at least most: the caller's last messages may go with
	// its connection when it closes.
	EXPECT_GE(got.size(), wav_bytes(input).size() * 9 / 10);
	EXPECT_EQ(find_part(wav_bytes(input), got), 0)
	    << "the recording is not the start of what ffmpeg sent";
}

TEST(Srt, CtrlCEndsARecordingFromSrtAsAWholeStream) {
	TempDir dir;
	const std::string input = make_noise_wav(dir, 8);
	const int port = free_udp_port();
	ChildProcess run("run",
	                 velmor_run({"--input", loopback(port, "mode=listener"),
	                             "--output", dir / "got.wav"}),
	                 dir.Path().string());
	ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }));
	ChildProcess ffmpeg(
	    "ffmpeg",
	    {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
	     "-re", "-i", input, "-f", "f32le", loopback(port)},
	    dir.Path().string());
	// A recording of a few seconds, of a stream that goes on.
	snooze(2500000);
	run.Signal(SIGINT);
	EXPECT_EQ(exit_status(run), 0) << run.Errors() << run.Output();
	const std::string got = wav_bytes(dir / "got.wav");
	EXPECT_GE(got.size(), kRate * kFrameBytes);
	EXPECT_EQ(find_part(wav_bytes(input), got), 0);
}

// Callers of a listener served by `velmor-run serve`, each receiving for a
// while and leaving, ffmpeg and velmor-run alike, beside one that connects
// and then stops (its process stopped, so that it neither reads nor
// acknowledges).
class SrtListener : public ::testing::TestWithParam<int> {};

TEST_P(SrtListener, GivesEveryCallerAnExactContiguousPartWhileAStalledOneCostsNothing) {
	const int callers = GetParam();
	TempDir dir;
	const double seconds = 7;
	const std::string input = make_noise_wav(dir, seconds);
	const int port = free_udp_port();
	// Served through a media server of the test's own. Recording: where no
	// buffer is late, a sink that held its buffers would hold every other
	// consumer; a stalled caller must not.
	const std::vector<std::string> environment = {
	    "XDG_RUNTIME_DIR=" + dir.Path().string(),
	    std::string("VELMOR_MEDIA_SERVER_PATH=") + VELMOR_MEDIA_SERVER_PATH};
	ChildProcess server("server", {VELMOR_MEDIA_SERVER_PATH},
	                    dir.Path().string(), environment);
	ChildProcess run("run",
	                 velmor_run({"serve", "srt-test", "--mode", "recording",
	                             "--input", input, "--output",
	                             loopback(port, "mode=listener"), "--null",
	                             "1"}),
	                 dir.Path().string(), environment);
	ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }));

	// Stopped once it is receiving. A loaded machine can make the listener
	// turn a caller away (a step of its connection timing out): then
	// another comes.
	std::unique_ptr<ChildProcess> stalled;
	int turnedAway = 0;
	const bigtime_t giveUp = system_time() + 30000000;
	while (system_time() < giveUp) {
		stalled = std::make_unique<ChildProcess>(
		    "stalled",
		    in_path(ffmpeg_receiver(loopback(port), dir / "stalled.raw")),
		    dir.Path().string());
		int status = 0;
		while (read_file(dir / "stalled.raw").empty() &&
		       !stalled->Wait(10000, &status) && system_time() < giveUp) {
		}
		if (!read_file(dir / "stalled.raw").empty())
			break;
		turnedAway++;
	}
	ASSERT_FALSE(read_file(dir / "stalled.raw").empty()) << run.Errors();
	stalled->Signal(SIGSTOP);

	// Every caller starts at its own time and receives for 1 to 2 s;
	// every other one is velmor-run.
	std::vector<std::unique_ptr<ChildProcess>> peers;
	std::vector<std::string> outputs;
	const bigtime_t began = system_time();
	for (int i = 0; i < callers; i++) {
		const bigtime_t at = began + i * 3000000 / callers;
		snooze(std::max<bigtime_t>(at - system_time(), 0));
		const double length = 1 + (i % 5) * 0.25;
		const std::string tag = "caller" + std::to_string(i);
		if (i % 2 == 0) {
			outputs.push_back(dir / (tag + ".raw"));
			peers.push_back(std::make_unique<ChildProcess>(
			    tag,
			    in_path(
			        ffmpeg_receiver(loopback(port), outputs.back(), length)),
			    dir.Path().string()));
		} else {
			outputs.push_back(dir / (tag + ".wav"));
			peers.push_back(std::make_unique<ChildProcess>(
			    tag,
			    velmor_run({"-q", "--input", loopback(port), "--seconds",
			                std::to_string(length), "--sink-latency", "50000",
			                "--output", outputs.back()}),
			    dir.Path().string()));
		}
	}
	for (int i = 0; i < callers; i++) {
		SCOPED_TRACE("caller " + std::to_string(i));
		// ffmpeg says "Input/output error" when the server closes; its file
		// is what counts.
		int status = exit_status(*peers[i]);
		if (i % 2 == 1) {
			EXPECT_EQ(status, 0) << peers[i]->Errors();
		}
	}
	EXPECT_EQ(exit_status(run), 0) << run.Errors() << run.Output();
	stalled->Signal(SIGKILL);
	EXPECT_NE(run.Errors().find("published as srt-test"), std::string::npos)
	    << run.Errors();
	server.Signal(SIGTERM);
	EXPECT_TRUE(server.Wait(10000000));

	const std::string sent = wav_bytes(input);
	for (int i = 0; i < callers; i++) {
		SCOPED_TRACE("caller " + std::to_string(i));
		const std::string got = i % 2 == 0 ? read_file(outputs[i])
		                                   : wav_bytes(outputs[i]);
		// Each asked for at least a second.
		EXPECT_GE(got.size(), kRate * kFrameBytes * 9 / 10);
		EXPECT_GE(find_part(sent, got), 0)
		    << "not an exact contiguous part of the stream";
	}
	// Every caller had a sink of its own, the stalled one too.
	const std::string served = "srt listener 127.0.0.1:" +
	                           std::to_string(port) + ": " +
	                           std::to_string(callers + 1) + " callers served";
	EXPECT_NE(run.Output().find(served), std::string::npos)
	    << run.Output() << turnedAway << " stalled callers turned away";
	// The checksum sink beside the callers got everything, none late.
	EXPECT_NE(run.Output().find("sink 1 (checksum): "), std::string::npos);
	EXPECT_NE(run.Output().find("identical, 0 missed"), std::string::npos)
	    << run.Output();
	EXPECT_NE(run.Output().find(" 0 buffers dropped late"), std::string::npos)
	    << run.Output();
}

INSTANTIATE_TEST_SUITE_P(Callers, SrtListener, ::testing::Values(4, 32));

TEST(Srt, APassphraseLetsTheRightCallerInRefusesAWrongOneAndIsNeverShown) {
	TempDir dir;
	// Long enough for callers that a loaded machine starts late.
	const std::string input = make_noise_wav(dir, 8);
	const std::string secret = "correct horse battery";
	const std::string wrong = "wrong horse battery";
	const int port = free_udp_port();
	ChildProcess run("run",
	                 velmor_run({"--mode", "recording", "--input", input,
	                             "--output", loopback(port, "mode=listener")}),
	                 dir.Path().string(), {"VELMOR_SRT_PASSPHRASE=" + secret});
	ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }));

	{
		std::ofstream file(dir / "passphrase");
		file << secret << "\n";
	}
	ChildProcess right("right",
	                   velmor_run({"--input", loopback(port), "--seconds", "1",
	                               "--srt-passphrase-file", dir / "passphrase",
	                               "--sink-latency", "50000", "--output",
	                               dir / "right.wav"}),
	                   dir.Path().string());
	ChildProcess refused(
	    "refused",
	    velmor_run({"--input", loopback(port, "passphrase=" + wrong),
	                "--seconds", "1", "--output", dir / "refused.wav"}),
	    dir.Path().string());
	ChildProcess ffmpeg(
	    "ffmpeg",
	    in_path(ffmpeg_receiver(loopback(port, "passphrase=" + wrong),
	                            dir / "ffmpeg.raw", 1)),
	    dir.Path().string());

	EXPECT_EQ(exit_status(right), 0) << right.Errors();
	EXPECT_GE(find_part(wav_bytes(input), wav_bytes(dir / "right.wav")), 0);
	EXPECT_EQ(exit_status(refused), 3);
	EXPECT_NE(refused.Errors().find("wrong passphrase"), std::string::npos)
	    << refused.Errors();
	EXPECT_NE(exit_status(ffmpeg), 0);
	EXPECT_TRUE(read_file(dir / "ffmpeg.raw").empty());
	EXPECT_EQ(exit_status(run), 0) << run.Errors();

	for (ChildProcess* child : {&run, &right, &refused}) {
		const std::string said = child->Output() + child->Errors();
		EXPECT_EQ(said.find(secret), std::string::npos) << said;
		EXPECT_EQ(said.find(wrong), std::string::npos) << said;
	}
	// A passphrase in a URI is in the process list: velmor-run says so,
	// and takes it out once it has read it.
	EXPECT_NE(refused.Errors().find("VELMOR_SRT_PASSPHRASE"), std::string::npos)
	    << refused.Errors();
	const int other = free_udp_port();
	ChildProcess waiting(
	    "waiting",
	    velmor_run({"--input",
	                loopback(other, "mode=listener&passphrase=" + secret +
	                                    "&latency=200"),
	                "--null", "1"}),
	    dir.Path().string());
	ASSERT_TRUE(wait_until([&] { return udp_port_bound(other); }));
	std::string command =
	    read_file("/proc/" + std::to_string(waiting.Pid()) + "/cmdline");
	std::replace(command.begin(), command.end(), '\0', ' ');
	EXPECT_EQ(command.find(secret), std::string::npos) << command;
	EXPECT_NE(command.find("&latency=200"), std::string::npos) << command;
	waiting.Signal(SIGINT);
	EXPECT_EQ(exit_status(waiting), 130);
}

// velmor-run sending to velmor-run through a relay that drops datagrams
// both ways and delays each by 20 ms.
struct link_case {
	const char* name;
	double loss;
	int latency;
	bool exact;
};

class SrtLossyLink : public ::testing::TestWithParam<link_case> {};

TEST_P(SrtLossyLink, RecoversWhatTheLatencyAllowsAndReportsWhatItCannot) {
	const link_case& link = GetParam();
	TempDir dir;
	const std::string input = make_noise_wav(dir, 3);
	const int port = free_udp_port();
	const std::string latency = "latency=" + std::to_string(link.latency);
	ChildProcess receiver(
	    "receiver",
	    velmor_run({"--input", loopback(port, "mode=listener&" + latency),
	                "--sink-latency", "50000", "--output", dir / "got.wav"}),
	    dir.Path().string());
	ASSERT_TRUE(wait_until([&] { return udp_port_bound(port); }));
	UdpRelay relay(port, link.loss, 20000);
	ChildProcess sender(
	    "sender",
	    velmor_run({"--mode", "recording", "--input", input, "--output",
	                loopback(relay.Port(), latency)}),
	    dir.Path().string());

	const int sent = exit_status(sender);
	const int received = exit_status(receiver);
	EXPECT_GT(relay.Dropped(), 0);
	EXPECT_NE(receiver.Output().find("srt source (listener 127.0.0.1:"),
	          std::string::npos)
	    << receiver.Output();
	if (link.exact) {
		EXPECT_EQ(sent, 0) << sender.Errors();
		EXPECT_EQ(received, 0) << receiver.Errors() << receiver.Output();
		EXPECT_TRUE(wav_bytes(dir / "got.wav") == wav_bytes(input));
	} else {
		// The receiver knows what never came; the stream lost something.
		EXPECT_EQ(received, 4) << receiver.Errors() << receiver.Output();
		EXPECT_NE(receiver.Errors().find("lost"), std::string::npos)
		    << receiver.Errors();
		EXPECT_TRUE(sent == 0 || sent == 4) << sender.Errors();
	}
}

INSTANTIATE_TEST_SUITE_P(
    Links, SrtLossyLink,
    ::testing::Values(link_case{"ThreePercentAt300Ms", 0.03, 300, true},
                      link_case{"ThirtyPercentAt120Ms", 0.30, 120, false}),
    [](const ::testing::TestParamInfo<link_case>& param) {
	    return std::string(param.param.name);
    });

struct failure_case {
	const char* name;
	// Makes the run's arguments; `port` is free, `busy` taken.
	std::vector<std::string> (*args)(int port, int busy);
	int status;
	const char* says;
};

const failure_case kFailures[] = {
    {"unreachable peer",
     [](int port, int) {
	     return std::vector<std::string>{"--seconds", "1", "--output",
	                                     loopback(port)};
     },
     3, "cannot connect"},
    {"port in use",
     [](int, int busy) {
	     return std::vector<std::string>{"--seconds", "1", "--output",
	                                     loopback(busy, "mode=listener")};
     },
     3, "cannot listen on port"},
    {"offline",
     [](int port, int) {
	     return std::vector<std::string>{"--mode", "offline", "--output",
	                                     loopback(port)};
     },
     2, "--mode offline"},
    {"unknown URI option",
     [](int port, int) {
	     return std::vector<std::string>{"--output",
	                                     loopback(port, "latenc=20")};
     },
     2, "unknown option latenc"},
    {"short passphrase",
     [](int port, int) {
	     return std::vector<std::string>{
	         "--output", loopback(port, "passphrase=short")};
     },
     2, "10 to 79 characters"},
};

TEST(Srt, AFailureToReachOrBindIsOneLineNamingItWithItsStatus) {
	// A UDP socket on a port makes it busy for a listener.
	int busyFd = socket(AF_INET, SOCK_DGRAM, 0);
	sockaddr_in address = {};
	address.sin_family = AF_INET;
	address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
	ASSERT_EQ(
	    bind(busyFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)),
	    0);
	socklen_t length = sizeof(address);
	getsockname(busyFd, reinterpret_cast<sockaddr*>(&address), &length);
	const int busy = ntohs(address.sin_port);

	for (const failure_case& failure : kFailures) {
		SCOPED_TRACE(failure.name);
		TempDir dir;
		ChildProcess run("run",
		                 velmor_run(failure.args(free_udp_port(), busy)),
		                 dir.Path().string());
		EXPECT_EQ(exit_status(run), failure.status);
		const std::string errors = run.Errors();
		EXPECT_NE(errors.find(failure.says), std::string::npos) << errors;
		EXPECT_EQ(std::count(errors.begin(), errors.end(), '\n'), 1) << errors;
		EXPECT_EQ(errors.find("short"), std::string::npos) << errors;
	}
	close(busyFd);
}

} // namespace
