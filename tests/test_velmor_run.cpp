// velmor-run driven as a user drives it: its exit status, its summary on
// standard output, its one-line errors on standard error, and the files it
// leaves behind. Every file a test needs is made here, with libsndfile, in a
// temporary folder of its own. Runs on the test's main thread; velmor-run is
// a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

struct run_result {
	int status = -1;
	std::string out;
	std::string err;
};

std::string read_text(const fs::path& path) {
	std::ifstream file(path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

// A folder of the test's own, removed with everything in it.
// Starts velmor-run with `args`, its output going to files in `dir`.
pid_t spawn_velmor(const std::vector<std::string>& args, const TempDir& dir) {
	std::string out = dir / ".stdout";
	std::string err = dir / ".stderr";
	pid_t pid = fork();
	if (pid == 0) {
		int outFD = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int errFD = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(outFD, STDOUT_FILENO);
		dup2(errFD, STDERR_FILENO);
		if (chdir(dir.Path().c_str()) != 0)
			_exit(127);
		std::vector<char*> argv;
		argv.push_back(const_cast<char*>(VELMOR_RUN_PATH));
		for (const std::string& arg : args)
			argv.push_back(const_cast<char*>(arg.c_str()));
		argv.push_back(nullptr);
		execv(VELMOR_RUN_PATH, argv.data());
		_exit(127);
	}
	return pid;
}

// Waits for the child; its exit status, or 128 + the signal that killed it.
run_result wait_velmor(pid_t pid, const TempDir& dir) {
	run_result result;
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	result.status =
	    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	result.out = read_text(dir / ".stdout");
	result.err = read_text(dir / ".stderr");
	fs::remove(dir / ".stdout");
	fs::remove(dir / ".stderr");
	return result;
}

run_result run_velmor(const std::vector<std::string>& args,
                      const TempDir& dir) {
	return wait_velmor(spawn_velmor(args, dir), dir);
}

struct sink_line {
	int64_t buffers = -1;
	int64_t bytes = -1;
	bool identical = false;
	int64_t missed = -1;
};

// The summary's "sink N (...): B buffers, Y bytes, identical, M missed".
std::vector<sink_line> sink_lines(const std::string& out) {
	std::vector<sink_line> lines;
	std::istringstream text(out);
	std::string line;
	while (std::getline(text, line)) {
		size_t counts = line.find("): ");
		if (line.rfind("sink ", 0) != 0 || counts == std::string::npos)
			continue;
		sink_line sink;
		long long buffers = 0, bytes = 0, missed = 0;
		char verdict[16] = {};
		if (sscanf(line.c_str() + counts + 3,
		           "%lld buffers, %lld bytes, %15[a-z], %lld missed", &buffers,
		           &bytes, verdict, &missed) != 4)
			continue;
		sink.buffers = buffers;
		sink.bytes = bytes;
		sink.identical = std::string(verdict) == "identical";
		sink.missed = missed;
		lines.push_back(sink);
	}
	return lines;
}

// The number in the summary's "node: ..., N buffers dropped late", or -1.
int64_t dropped_late(const std::string& out) {
	size_t end = out.find(" buffers dropped late");
	if (end == std::string::npos)
		return -1;
	size_t begin = out.rfind(' ', end - 1);
	return std::stoll(out.substr(begin + 1, end - begin - 1));
}

void expect_every_sink_identical(const run_result& result, size_t sinks) {
	std::vector<sink_line> lines = sink_lines(result.out);
	ASSERT_EQ(lines.size(), sinks) << result.out;
	for (const sink_line& line : lines) {
		EXPECT_TRUE(line.identical) << result.out;
		EXPECT_EQ(line.missed, 0) << result.out;
		EXPECT_GT(line.buffers, 0) << result.out;
	}
}

// Samples of a sound file, as libsndfile decodes them: integers for PCM
// files, floats for float files.
struct decoded {
	int channels = 0;
	int rate = 0;
	std::vector<int> ints;
	std::vector<float> floats;
	bool operator==(const decoded&) const = default;
};

decoded decode(const std::string& path) {
	decoded result;
	SF_INFO info = {};
	SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
	if (file == nullptr)
		return result;
	result.channels = info.channels;
	result.rate = info.samplerate;
	size_t count = static_cast<size_t>(info.frames * info.channels);
	int subtype = info.format & SF_FORMAT_SUBMASK;
	if (subtype == SF_FORMAT_FLOAT || subtype == SF_FORMAT_DOUBLE) {
		result.floats.resize(count);
		sf_readf_float(file, result.floats.data(), info.frames);
	} else {
		result.ints.resize(count);
		sf_readf_int(file, result.ints.data(), info.frames);
	}
	sf_close(file);
	return result;
}

// Writes `frames` frames of a fixed pseudo-random pattern that uses every
// bit the subtype holds.
void make_sound_file(const std::string& path, int format, int channels,
                     int rate, int64_t frames) {
	SF_INFO info = {};
	info.format = format;
	info.channels = channels;
	info.samplerate = rate;
	SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
	ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
	uint32_t state = 12345;
	auto next = [&state] {
		state = state * 1664525u + 1013904223u;
		return state;
	};
	size_t count = static_cast<size_t>(frames * channels);
	if ((format & SF_FORMAT_SUBMASK) == SF_FORMAT_FLOAT) {
		std::vector<float> samples(count);
		for (float& sample : samples)
			sample = static_cast<int32_t>(next()) / 2147483648.0f;
		sf_writef_float(file, samples.data(), frames);
	} else {
		std::vector<int> samples(count);
		for (int& sample : samples)
			sample = static_cast<int32_t>(next());
		sf_writef_int(file, samples.data(), frames);
	}
	sf_close(file);
}

// #pragma mark - The default job

TEST(VelmorRun, TheDefaultJobStreamsTenSecondsOfToneToThreeIdenticalSinks) {
	TempDir dir;
	run_result result = run_velmor({}, dir);
	ASSERT_EQ(result.status, 0) << result.out << result.err;
	expect_every_sink_identical(result, 3);
	// 441000 stereo float frames in buffers of 1024 frames.
	EXPECT_NE(result.out.find("431 buffers, 3528000 bytes"), std::string::npos)
	    << result.out;
	EXPECT_EQ(dropped_late(result.out), 0) << result.out;
	EXPECT_NE(result.out.find("result: ok"), std::string::npos);
}

TEST(VelmorRun, HelpListsTheOptionsAndExitsZero) {
	TempDir dir;
	run_result result = run_velmor({"--help"}, dir);
	EXPECT_EQ(result.status, 0);
	for (const char* option :
	     {"--input", "--tone", "--seconds", "--rate", "--channels",
	      "--frames-per-buffer", "--output", "--null", "--sink-latency",
	      "--play-out", "--mode", "--addon", "--describe", "--quiet"})
		EXPECT_NE(result.out.find(option), std::string::npos) << option;
}

TEST(VelmorRun, DescribePrintsTheFlavorAndTheNodesInputAndOutput) {
	TempDir dir;
	run_result result =
	    run_velmor({"--describe", "--addon", VELMOR_ADDON_PATH}, dir);
	ASSERT_EQ(result.status, 0) << result.err;
	for (const char* text : {"flavor: Velmor", "kinds: 0x0B", "flags: 0x200000",
	                         "possible count: 500", "input: Velmor Input",
	                         "output: Velmor Output", "raw audio"})
		EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n"
		                                                    << result.out;
	EXPECT_EQ(result.err, "");
}

TEST(VelmorRun, QuietPrintsNoSummary) {
	TempDir dir;
	run_result result = run_velmor({"--seconds", "0.5", "--quiet"}, dir);
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_TRUE(sink_lines(result.out).empty()) << result.out;
	EXPECT_EQ(result.err, "");
}

// #pragma mark - Files

struct file_case {
	const char* name;
	int format;
	std::vector<std::string> outputs;
};

// Test names and failure messages show the case by its name.
void PrintTo(const file_case& test, std::ostream* out) {
	*out << test.name;
}

class FileJob : public testing::TestWithParam<file_case> {};

TEST_P(FileJob, WritesOutputsWhoseDecodedSamplesEqualTheInput) {
	const file_case& test = GetParam();
	TempDir dir;
	std::string input =
	    dir /
	    ("x." + std::string((test.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_FLAC
	                            ? "flac"
	                            : "wav"));
	// Not a whole number of buffers, so that the last one is short.
	make_sound_file(input, test.format, 2, 48000, 100001);
	std::vector<std::string> args = {"--input", input, "--null", "2"};
	for (const std::string& output : test.outputs) {
		args.push_back("--output");
		args.push_back(dir / output);
	}

	run_result result = run_velmor(args, dir);
	ASSERT_EQ(result.status, 0) << result.out << result.err;
	expect_every_sink_identical(result, test.outputs.size() + 2);
	decoded original = decode(input);
	ASSERT_EQ(original.channels, 2);
	for (const std::string& output : test.outputs) {
		decoded copy = decode(dir / output);
		EXPECT_EQ(copy.rate, 48000) << output;
		EXPECT_TRUE(copy == original) << output;
	}
	// Nothing else: no temporary file left beside the outputs.
	std::vector<std::string> expected = {fs::path(input).filename().string()};
	expected.insert(expected.end(), test.outputs.begin(), test.outputs.end());
	std::sort(expected.begin(), expected.end());
	EXPECT_EQ(dir.Names(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, FileJob,
    testing::Values(file_case{"Pcm16Wav",
                              SF_FORMAT_WAV | SF_FORMAT_PCM_16,
                              {"a.wav", "b.flac"}},
                    file_case{"Pcm24Flac",
                              SF_FORMAT_FLAC | SF_FORMAT_PCM_24,
                              {"a.wav", "b.flac"}},
                    file_case{"FloatWav",
                              SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                              {"a.wav", "c.aiff"}}),
    [](const testing::TestParamInfo<file_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

// #pragma mark - Bad input

struct bad_input_case {
	const char* name;
	// An argument starting with "@/" names a file in the case's folder.
	std::vector<std::string> args;
	int status;
	// What the one-line error must name.
	const char* names;
	// What to make in the folder first, if anything: a folder, a file of
	// junk, a sound file no one may read, a folder no one may write.
	const char* folder = nullptr;
	const char* junk = nullptr;
	const char* unreadable = nullptr;
	const char* readOnly = nullptr;
};

// Test names and failure messages show the case by its name.
void PrintTo(const bad_input_case& test, std::ostream* out) {
	*out << test.name;
}

const bad_input_case kBadInputs[] = {
    {.name = "MissingInput",
     .args = {"--input", "@/missing.wav", "--output", "@/a.wav"},
     .status = 3,
     .names = "missing.wav"},
    {.name = "InputIsAFolder",
     .args = {"--input", "@/folder.wav", "--output", "@/a.wav"},
     .status = 3,
     .names = "folder.wav",
     .folder = "folder.wav"},
    {.name = "CorruptInput",
     .args = {"--input", "@/junk.wav", "--output", "@/a.wav"},
     .status = 3,
     .names = "junk.wav",
     .junk = "junk.wav"},
    {.name = "UnreadableInput",
     .args = {"--input", "@/locked.wav", "--output", "@/a.wav"},
     .status = 3,
     .names = "locked.wav",
     .unreadable = "locked.wav"},
    {.name = "OutputInAMissingFolder",
     .args = {"--seconds", "0.1", "--output", "@/no/such/out.wav"},
     .status = 3,
     .names = "out.wav"},
    {.name = "OutputIsAFolder",
     .args = {"--seconds", "0.1", "--output", "@/taken.wav"},
     .status = 3,
     .names = "taken.wav",
     .folder = "taken.wav"},
    {.name = "OutputInAReadOnlyFolder",
     .args = {"--seconds", "0.1", "--output", "@/locked/out.wav"},
     .status = 3,
     .names = "out.wav",
     .readOnly = "locked"},
    {.name = "OutputOfUnknownType",
     .args = {"--seconds", "0.1", "--output", "@/out.xyz"},
     .status = 2,
     .names = "out.xyz"},
    {.name = "UnknownOption",
     .args = {"--frobnicate"},
     .status = 2,
     .names = "--frobnicate"},
    {.name = "UnknownMode",
     .args = {"--mode", "fastest"},
     .status = 2,
     .names = "--mode"},
    {.name = "ChannelsNotANumber",
     .args = {"--channels", "many"},
     .status = 2,
     .names = "--channels"},
    {.name = "TooFewSinkLatencies",
     .args = {"--null", "3", "--sink-latency", "100,200"},
     .status = 2,
     .names = "--sink-latency"},
    {.name = "MissingAddOn",
     .args = {"--addon", "@/none.so"},
     .status = 3,
     .names = "none.so"},
};

class BadInput : public testing::TestWithParam<bad_input_case> {};

TEST_P(BadInput, FailsWithOneLineNamingTheCulpritAndLeavesNoFile) {
	const bad_input_case& test = GetParam();
	if ((test.unreadable != nullptr || test.readOnly != nullptr) &&
	    geteuid() == 0)
		GTEST_SKIP() << "permissions do not hold for root";
	TempDir dir;
	if (test.folder != nullptr)
		fs::create_directory(dir / test.folder);
	if (test.junk != nullptr) {
		std::ofstream junk(dir / test.junk);
		junk << "RIFF\x10\x01\x02\x03WAVEfmt this is not a sound file";
	}
	if (test.unreadable != nullptr) {
		make_sound_file(dir / test.unreadable, SF_FORMAT_WAV | SF_FORMAT_PCM_16,
		                1, 8000, 100);
		chmod((dir / test.unreadable).c_str(), 0);
	}
	if (test.readOnly != nullptr) {
		fs::create_directory(dir / test.readOnly);
		chmod((dir / test.readOnly).c_str(), 0555);
	}
	std::vector<std::string> args;
	for (const std::string& arg : test.args)
		args.push_back(arg.rfind("@/", 0) == 0 ? dir / arg.substr(2) : arg);
	std::vector<std::string> before = dir.Names();

	run_result result = run_velmor(args, dir);
	EXPECT_EQ(result.status, test.status) << result.err;
	std::string err = result.err;
	ASSERT_FALSE(err.empty());
	EXPECT_EQ(err.find('\n'), err.size() - 1) << "more than one line:\n" << err;
	EXPECT_NE(err.find(test.names), std::string::npos) << err;
	EXPECT_EQ(dir.Names(), before);
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, BadInput, testing::ValuesIn(kBadInputs),
    [](const testing::TestParamInfo<bad_input_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

// #pragma mark - Real time

TEST(VelmorRun, ARealTimeRunWithPlayOutSinksDropsNoBuffer) {
	TempDir dir;
	run_result result =
	    run_velmor({"--mode", "realtime", "--seconds", "1", "--play-out",
	                "--sink-latency", "5000,20000", "--null", "2"},
	               dir);
	ASSERT_EQ(result.status, 0) << result.out << result.err;
	expect_every_sink_identical(result, 2);
	EXPECT_EQ(dropped_late(result.out), 0) << result.out;
}

TEST(VelmorRun, AStreamThatLosesBuffersExitsWithStatusFour) {
	// A real-time run that keeps being stopped for a while (SIGSTOP, then
	// SIGCONT): whatever was due while it stood is late when it goes on,
	// and the node drops it. The pauses go on for the whole run, so that
	// some of them fall into the stream however long the start takes.
	TempDir dir;
	pid_t pid = spawn_velmor({"--mode", "drop-data", "--seconds", "3",
	                          "--sink-latency", "0,50000", "--null", "1",
	                          "--output", dir / "lost.wav"},
	                         dir);
	for (int pause = 0; pause < 12; pause++) {
		std::this_thread::sleep_for(std::chrono::milliseconds(150));
		if (kill(pid, SIGSTOP) != 0)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(250));
		kill(pid, SIGCONT);
	}
	run_result result = wait_velmor(pid, dir);
	EXPECT_EQ(result.status, 4) << result.out << result.err;
	EXPECT_GT(dropped_late(result.out), 0) << result.out;
	EXPECT_FALSE(fs::exists(dir / "lost.wav"));
}

struct interrupt_case {
	const char* name;
	int signal;
	int status;
};

// Test names and failure messages show the case by its name.
void PrintTo(const interrupt_case& test, std::ostream* out) {
	*out << test.name;
}

class Interrupted : public testing::TestWithParam<interrupt_case> {};

TEST_P(Interrupted, RunStopsCleanlyAndLeavesNoOutputFile) {
	const interrupt_case& test = GetParam();
	TempDir dir;
	pid_t pid = spawn_velmor(
	    {"--mode", "realtime", "--seconds", "60", "--output", dir / "out.wav"},
	    dir);
	// Wait until the output's temporary file exists: the graph is being
	// built or already streams. (A signal any earlier would find no watcher.)
	for (int i = 0; i < 3000; i++) {
		bool temporary = false;
		for (const std::string& name : dir.Names())
			temporary |= name.find("out.wav.partial") != std::string::npos;
		if (temporary)
			break;
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	kill(pid, test.signal);

	run_result result = wait_velmor(pid, dir);
	EXPECT_EQ(result.status, test.status) << result.err;
	EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
	EXPECT_TRUE(dir.Names().empty()) << dir.Names().front();
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, Interrupted,
    testing::Values(interrupt_case{"BySigInt", SIGINT, 130},
                    interrupt_case{"BySigTerm", SIGTERM, 143}),
    [](const testing::TestParamInfo<interrupt_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

} // namespace
