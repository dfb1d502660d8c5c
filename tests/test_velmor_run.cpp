// velmor-run driven as a user drives it: its exit status, its summary on
// standard output, its one-line errors on standard error, and the files it
// leaves behind. Every file a test needs is made here, with libsndfile, in a
// temporary folder of its own. Runs on the test's main thread; velmor-run is
// a child process.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sndfile.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "VelmorVersion.h"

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

// How a velmor-run is started, beyond its arguments.
struct spawn_options {
	// Where its standard output goes instead of a file in the folder
	// ("/dev/full").
	const char* stdoutPath = nullptr;
	// A limit on the size of the files it writes (RLIMIT_FSIZE), or 0.
	rlim_t fileSizeLimit = 0;
	// Whether it starts with SIGHUP ignored, as nohup starts a program.
	bool ignoreHangUp = false;
	// The program to start in velmor-run's place.
	const char* program = VELMOR_RUN_PATH;
};

// Starts velmor-run with `args`, its output going to files in `dir`.
pid_t spawn_velmor(const std::vector<std::string>& args, const TempDir& dir,
                   const spawn_options& options = {}) {
	std::string out =
	    options.stdoutPath != nullptr ? options.stdoutPath : dir / ".stdout";
	std::string err = dir / ".stderr";
	pid_t pid = fork();
	if (pid == 0) {
		int outFD = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int errFD = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(outFD, STDOUT_FILENO);
		dup2(errFD, STDERR_FILENO);
		close(outFD);
		close(errFD);
		if (chdir(dir.Path().c_str()) != 0)
			_exit(127);
		if (options.ignoreHangUp)
			signal(SIGHUP, SIG_IGN);
		if (options.fileSizeLimit != 0) {
			rlimit limit = {options.fileSizeLimit, options.fileSizeLimit};
			setrlimit(RLIMIT_FSIZE, &limit);
		}
		std::vector<char*> argv;
		argv.push_back(const_cast<char*>(options.program));
		for (const std::string& arg : args)
			argv.push_back(const_cast<char*>(arg.c_str()));
		argv.push_back(nullptr);
		execv(options.program, argv.data());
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

// Waits at most `deadline` for the child to end; kills it if it does not.
// Whether it ended by itself.
bool wait_velmor_for(pid_t pid, std::chrono::milliseconds deadline,
                     const TempDir& dir, run_result* result) {
	auto until = std::chrono::steady_clock::now() + deadline;
	int status = 0;
	while (std::chrono::steady_clock::now() < until) {
		pid_t ended = waitpid(pid, &status, WNOHANG);
		if (ended == pid) {
			result->status = WIFEXITED(status) ? WEXITSTATUS(status)
			                                   : 128 + WTERMSIG(status);
			result->out = read_text(dir / ".stdout");
			result->err = read_text(dir / ".stderr");
			fs::remove(dir / ".stdout");
			fs::remove(dir / ".stderr");
			return true;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
	}
	kill(pid, SIGKILL);
	*result = wait_velmor(pid, dir);
	return false;
}

// How many files of `dir` the process holds open beyond its standard
// streams: output files being written, which have no name while they are.
int files_held_in(pid_t pid, const TempDir& dir) {
	int held = 0;
	std::error_code error;
	fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
	for (const fs::directory_entry& entry :
	     fs::directory_iterator(fds, error)) {
		if (std::stoi(entry.path().filename().string()) <= STDERR_FILENO)
			continue;
		fs::path target = fs::read_symlink(entry.path(), error);
		// The child's own .stdout and .stderr are open there too until it
		// has made them its standard streams.
		const std::string name = target.filename().string();
		if (!error && target.parent_path() == dir.Path() &&
		    name != ".stdout" && name != ".stderr")
			held++;
	}
	return held;
}

// Whether the process's main thread blocks SIGINT: velmor-run has taken
// its signals over.
bool watches_signals(pid_t pid) {
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	while (std::getline(status, line)) {
		if (line.rfind("SigBlk:", 0) == 0)
			return (std::stoull(line.substr(7), nullptr, 16) &
			        (1ull << (SIGINT - 1))) != 0;
	}
	return false;
}

// Waits (up to 30 s) until the child writes `outputs` output files: the
// graph is being built or already streams.
void wait_until_writing(pid_t pid, const TempDir& dir, int outputs = 1) {
	ASSERT_TRUE(wait_until([&] { return files_held_in(pid, dir) >= outputs; },
	                       30000000))
	    << "velmor-run never opened its outputs";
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

struct answer_case {
	const char* name;
	const char* program;
	std::vector<std::string> args;
	// A line of standard output.
	std::string line;
};

void PrintTo(const answer_case& test, std::ostream* out) {
	*out << test.name;
}

const answer_case kAnswerCases[] = {
    {"RunVersion",
     VELMOR_RUN_PATH,
     {"--version"},
     "velmor-run " VELMOR_VERSION},
    {"ServerVersion",
     VELMOR_MEDIA_SERVER_PATH,
     {"--version"},
     "velmor-media-server " VELMOR_VERSION},
    {"ServerHelp",
     VELMOR_MEDIA_SERVER_PATH,
     {"--help"},
     "The per-user media server of velmor's media services"},
    {"RunHelpNamesTheSubcommands",
     VELMOR_RUN_PATH,
     {"--help"},
     "Subcommands:"},
};

class Answers : public testing::TestWithParam<answer_case> {};

TEST_P(Answers, AProgramAnswersHelpOrVersionOnStandardOutputAndExitsZero) {
	const answer_case& test = GetParam();
	TempDir dir;
	spawn_options options;
	options.program = test.program;
	run_result result = wait_velmor(spawn_velmor(test.args, dir, options), dir);
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_NE(("\n" + result.out).find("\n" + test.line + "\n"),
	          std::string::npos)
	    << result.out;
	EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(VelmorRun, Answers, testing::ValuesIn(kAnswerCases),
                         [](const auto& param) { return param.param.name; });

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

// #pragma mark - Pipes

struct pipe_case {
	const char* name;
	// A bash pipeline run in the case's folder, "velmor-run" standing for
	// the program: it reads in.wav or in.flac and must leave out.wav or
	// out.flac holding exactly the input's samples.
	const char* pipeline;
	const char* input;
	const char* output;
};

void PrintTo(const pipe_case& test, std::ostream* out) {
	*out << test.name;
}

class Pipe : public testing::TestWithParam<pipe_case> {};

TEST_P(Pipe, CarriesTheStreamExactlyThroughStandardInputOrOutput) {
	const pipe_case& test = GetParam();
	TempDir dir;
	make_sound_file(dir / "in.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100,
	                100001);
	make_sound_file(dir / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2,
	                44100, 100001);
	std::string pipeline = test.pipeline;
	const std::string name = "velmor-run";
	pipeline.replace(pipeline.find(name), name.size(), VELMOR_RUN_PATH);
	spawn_options options;
	options.program = "/bin/bash";
	run_result result = wait_velmor(
	    spawn_velmor({"-c", "set -o pipefail; " + pipeline}, dir, options),
	    dir);
	ASSERT_EQ(result.status, 0) << result.err;
	decoded original = decode(dir / test.input);
	ASSERT_EQ(original.ints.size(), 200002u);
	EXPECT_TRUE(decode(dir / test.output) == original);
	// The summary is on standard output, unless the stream took its place:
	// then it is on standard error.
	const bool streamOut = pipeline.find(" -o - ") != std::string::npos;
	EXPECT_NE((streamOut ? result.err : result.out).find("\nresult: ok\n"),
	          std::string::npos)
	    << result.out << result.err;
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, Pipe,
    testing::Values(
        pipe_case{"WavIntoStandardInput",
                  "cat in.wav | velmor-run -i - --type wav -o out.flac",
                  "in.wav", "out.flac"},
        pipe_case{"WavIntoStandardInputOfItsOwnType",
                  "velmor-run -i - -o out.wav < in.wav", "in.wav", "out.wav"},
        pipe_case{"WavOutOfStandardOutput",
                  "velmor-run -i in.flac -o - --type wav | sox -t wav - out.wav",
                  "in.flac", "out.wav"},
        pipe_case{"AuOutOfStandardOutputAsItGoes",
                  "velmor-run -i in.flac -o - --type au | sox -t au - out.wav",
                  "in.flac", "out.wav"},
        pipe_case{"FlacIntoAFileOnStandardOutput",
                  "velmor-run -i in.wav -o - --type flac > out.flac", "in.wav",
                  "out.flac"}),
    [](const testing::TestParamInfo<pipe_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

TEST(VelmorRun, FlacFromAPipeIsRefusedWithAnErrorThatSaysWhy) {
	TempDir dir;
	make_sound_file(dir / "in.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2,
	                44100, 1000);
	spawn_options options;
	options.program = "/bin/bash";
	for (const char* type : {" --type flac", ""}) {
		SCOPED_TRACE(type);
		run_result result = wait_velmor(
		    spawn_velmor({"-c", std::string("cat in.flac | ") +
		                            VELMOR_RUN_PATH + " -i -" + type +
		                            " -o out.wav"},
		                 dir, options),
		    dir);
		EXPECT_EQ(result.status, 3);
		EXPECT_EQ(result.err.rfind("velmor-run: cannot read standard input: ", 0),
		          0u)
		    << result.err;
		EXPECT_NE(result.err.find("pipe"), std::string::npos) << result.err;
		EXPECT_FALSE(fs::exists(dir / "out.wav"));
	}
}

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
    {.name = "ToneNotANumber",
     .args = {"--tone", "nan"},
     .status = 2,
     .names = "--tone"},
    {.name = "ToneInfinite",
     .args = {"--tone", "inf"},
     .status = 2,
     .names = "--tone"},
    {.name = "SecondsNotANumber",
     .args = {"--seconds", "nan"},
     .status = 2,
     .names = "--seconds"},
    {.name = "SecondsMinusInfinite",
     .args = {"--seconds=-inf"},
     .status = 2,
     .names = "--seconds"},
    {.name = "SinkLatencyOnlyAComma",
     .args = {"--sink-latency", ",", "--seconds", "0.1"},
     .status = 2,
     .names = "--sink-latency"},
    {.name = "SinkLatencyTrailingComma",
     .args = {"--sink-latency", "5,", "--seconds", "0.1"},
     .status = 2,
     .names = "--sink-latency"},
    {.name = "SinkLatencyNotANumber",
     .args = {"--sink-latency", "5,x", "--seconds", "0.1"},
     .status = 2,
     .names = "--sink-latency"},
    // 12300 s of stereo float is more than an AIFF header can count: refused
    // before anything is streamed.
    {.name = "AiffOutputBeyondFourGiB",
     .args = {"--seconds", "12300", "--output", "@/big.aiff"},
     .status = 3,
     .names = "big.aiff"},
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
	// Latencies close together, and a low-latency monitor beside a sink
	// whose buffers must arrive far earlier than the monitor's own latency
	// asks: its buffers then wait in the monitor that long.
	for (const char* latencies : {"5000,20000", "5000,100000", "5000,400000"}) {
		SCOPED_TRACE(latencies);
		TempDir dir;
		run_result result =
		    run_velmor({"--mode", "realtime", "--seconds", "1.5", "--play-out",
		                "--sink-latency", latencies, "--null", "2"},
		               dir);
		ASSERT_EQ(result.status, 0) << result.out << result.err;
		expect_every_sink_identical(result, 2);
		EXPECT_EQ(dropped_late(result.out), 0) << result.out;
	}
}

TEST(VelmorRun, ARealTimeRunSendsAheadByWhatItMeasuresAndSaysSo) {
	// Eight monitors of 256-frame buffers: the send-ahead comes from the
	// scheduling latency measured on the source's thread, within its floor
	// and ceiling, and the summary shows it and how the threads were
	// scheduled. (The sinks' 20 ms leave a machine loaded by others its
	// moods; the benchmarks run 5 ms ones.)
	// A thread that a loaded machine wakes later than twice the latency
	// measured so far makes its buffer late; the node then drops that one
	// and the run says so and fails. Such a run still shows the send-ahead;
	// what it must not do is lose anything the node did not report, or lose
	// it for one sink and not the others.
	TempDir dir;
	run_result result =
	    run_velmor({"--mode", "realtime", "--seconds", "2", "--play-out",
	                "--sink-latency", "20000", "--null", "8",
	                "--frames-per-buffer", "256"},
	               dir);
	const int64_t dropped = dropped_late(result.out);
	if (result.status == 0) {
		expect_every_sink_identical(result, 8);
		EXPECT_EQ(dropped, 0) << result.out;
	} else {
		ASSERT_EQ(result.status, 4) << result.out << result.err;
		ASSERT_GT(dropped, 0) << result.out << result.err;
		EXPECT_NE(result.out.find("\nlate: "), std::string::npos)
		    << result.out;
		std::vector<sink_line> lines = sink_lines(result.out);
		ASSERT_EQ(lines.size(), 8u) << result.out;
		for (const sink_line& line : lines)
			EXPECT_EQ(line.missed, dropped) << result.out;
	}
	const size_t line = result.out.find("\ntiming: send-ahead ");
	ASSERT_NE(line, std::string::npos) << result.out;
	const int64_t sendAhead =
	    std::stoll(result.out.substr(line + strlen("\ntiming: send-ahead ")));
	// At least an eighth of a buffer (5.8 ms), at most the ceiling.
	EXPECT_GE(sendAhead, 5804 / 8) << result.out;
	EXPECT_LE(sendAhead, 15000) << result.out;
	EXPECT_NE(result.out.find("scheduling latency: source "),
	          std::string::npos)
	    << result.out;
	EXPECT_NE(result.out.find(" scheduling ("), std::string::npos)
	    << result.out;
	// Offline there is no send-ahead to tell.
	run_result offline = run_velmor({"--seconds", "1", "--null", "1"}, dir);
	ASSERT_EQ(offline.status, 0) << offline.out << offline.err;
	EXPECT_EQ(offline.out.find("timing:"), std::string::npos) << offline.out;
}

TEST(VelmorRun, AStreamThatLosesBuffersExitsWithStatusFour) {
	// A real-time run that keeps being stopped for a while (SIGSTOP, then
	// SIGCONT): whatever was due while it stood is late when it goes on,
	// and the node drops it. The pauses go on for the whole run, so that
	// some of them fall into the stream however long the start takes.
	TempDir dir;
	pid_t pid =
	    spawn_velmor({"--mode", "drop-data", "--seconds", "3", "--sink-latency",
	                  "0,50000", "--null", "1", "--output", dir / "lost.wav"},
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
	// The summary says what to change.
	EXPECT_NE(result.out.find("late: "), std::string::npos) << result.out;
	EXPECT_NE(result.out.find("--sink-latency"), std::string::npos)
	    << result.out;
	EXPECT_NE(result.out.find("--frames-per-buffer"), std::string::npos)
	    << result.out;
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
	// (A signal before velmor-run took its signals over would find no
	// watcher.)
	wait_until_writing(pid, dir);
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	kill(pid, test.signal);

	run_result result = wait_velmor(pid, dir);
	EXPECT_EQ(result.status, test.status) << result.err;
	if (test.signal != SIGKILL) {
		EXPECT_NE(result.err.find("interrupted"), std::string::npos)
		    << result.err;
	}
	EXPECT_TRUE(dir.Names().empty()) << dir.Names().front();
}

// A closed terminal (SIGHUP) and SIGQUIT end the run as SIGTERM does; even
// SIGKILL, which no one can catch, leaves no file behind, since the output
// has no name until it is committed.
INSTANTIATE_TEST_SUITE_P(
    VelmorRun, Interrupted,
    testing::Values(interrupt_case{"BySigInt", SIGINT, 130},
                    interrupt_case{"BySigTerm", SIGTERM, 143},
                    interrupt_case{"BySigHup", SIGHUP, 129},
                    interrupt_case{"BySigQuit", SIGQUIT, 131},
                    interrupt_case{"BySigKill", SIGKILL, 137}),
    [](const testing::TestParamInfo<interrupt_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

// #pragma mark - Input files that cannot be streamed as they are

struct bad_file_case {
	const char* name;
	int format;
	int channels;
	int rate;
	// The file is cut to this share of its length, or kept whole (1).
	double keep = 1;
	// Extra arguments; "@/NAME" names a file in the folder, "@input" the
	// input file itself.
	std::vector<std::string> args = {"--null", "1"};
	int status = 3;
	const char* names = "in.";
	// Made as a hard link to the input first.
	const char* link = nullptr;
};

void PrintTo(const bad_file_case& test, std::ostream* out) {
	*out << test.name;
}

std::string type_extension(int format) {
	switch (format & SF_FORMAT_TYPEMASK) {
	case SF_FORMAT_AIFF:
		return "aiff";
	case SF_FORMAT_AU:
		return "au";
	case SF_FORMAT_W64:
		return "w64";
	default:
		return "wav";
	}
}

const bad_file_case kBadFiles[] = {
    // The stream's frame rate is a 32-bit float: 2^24 + 1 would become 2^24.
    {.name = "RateAboveTwoToTheTwentyFour",
     .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
     .channels = 1,
     .rate = 16777217,
     .names = "16777217 Hz"},
    {.name = "RateOfTheLargestInt",
     .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
     .channels = 1,
     .rate = 2147483647,
     .names = "2147483647 Hz"},
    // A small file whose header claims many channels must not size memory.
    {.name = "TooManyChannels",
     .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
     .channels = 1024,
     .rate = 8000,
     .args = {"--frames-per-buffer", "65536", "--null", "8"},
     .names = "1024 channels"},
    {.name = "SixtyFiveChannels",
     .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
     .channels = 65,
     .rate = 8000,
     .names = "65 channels"},
    {.name = "CutShortWav",
     .format = SF_FORMAT_WAV | SF_FORMAT_PCM_16,
     .channels = 2,
     .rate = 8000,
     .keep = 0.2,
     .names = "cut short"},
    {.name = "CutShortAiff",
     .format = SF_FORMAT_AIFF | SF_FORMAT_PCM_16,
     .channels = 2,
     .rate = 8000,
     .keep = 0.2,
     .names = "cut short"},
    {.name = "CutShortAu",
     .format = SF_FORMAT_AU | SF_FORMAT_PCM_16,
     .channels = 2,
     .rate = 8000,
     .keep = 0.2,
     .names = "cut short"},
    {.name = "CutShortW64",
     .format = SF_FORMAT_W64 | SF_FORMAT_PCM_16,
     .channels = 2,
     .rate = 8000,
     .keep = 0.2,
     .names = "cut short"},
    // 64-bit float travels as 32-bit float: replacing the input with that
    // copy would lose the input.
    {.name = "OutputIsTheInputAndNotExact",
     .format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
     .channels = 2,
     .rate = 8000,
     .args = {"--output", "@input"},
     .names = "input file"},
    {.name = "OutputIsALinkToTheInput",
     .format = SF_FORMAT_WAV | SF_FORMAT_DOUBLE,
     .channels = 2,
     .rate = 8000,
     .args = {"--output", "@/other.wav"},
     .names = "input file",
     .link = "other.wav"},
    {.name = "OutputIsTheInputInALossyType",
     .format = SF_FORMAT_OGG | SF_FORMAT_VORBIS,
     .channels = 2,
     .rate = 8000,
     .args = {"--output", "@/in.ogg"},
     .names = "input file"},
};

class BadInputFile : public testing::TestWithParam<bad_file_case> {};

TEST_P(BadInputFile, IsRefusedBeforeStreamingAndLeavesEveryFileAsItWas) {
	const bad_file_case& test = GetParam();
	TempDir dir;
	std::string extension = (test.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG
	                            ? "ogg"
	                            : type_extension(test.format);
	std::string input = dir / ("in." + extension);
	make_sound_file(input, test.format, test.channels, test.rate, 4000);
	ASSERT_TRUE(fs::exists(input));
	if (test.keep < 1) {
		fs::resize_file(
		    input, static_cast<uintmax_t>(fs::file_size(input) * test.keep));
	}
	if (test.link != nullptr)
		fs::create_hard_link(input, dir / test.link);
	std::vector<std::string> args = {"--input", input};
	for (const std::string& arg : test.args) {
		if (arg == "@input")
			args.push_back(input);
		else
			args.push_back(arg.rfind("@/", 0) == 0 ? dir / arg.substr(2) : arg);
	}
	std::string before = read_text(input);
	std::vector<std::string> names = dir.Names();

	run_result result = run_velmor(args, dir);
	EXPECT_EQ(result.status, test.status) << result.err;
	ASSERT_FALSE(result.err.empty());
	EXPECT_EQ(result.err.find('\n'), result.err.size() - 1)
	    << "more than one line:\n"
	    << result.err;
	EXPECT_NE(result.err.find(test.names), std::string::npos) << result.err;
	EXPECT_EQ(dir.Names(), names);
	EXPECT_TRUE(read_text(input) == before) << "the input changed";
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, BadInputFile, testing::ValuesIn(kBadFiles),
    [](const testing::TestParamInfo<bad_file_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

class UnknownLengthWav : public testing::TestWithParam<uint32_t> {};

TEST_P(UnknownLengthWav, IsStreamedWholeAndNotTakenForACutShortFile) {
	// The size fields a recorder writing to a pipe leaves: "unknown".
	TempDir dir;
	std::string input = dir / "piped.wav";
	make_sound_file(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 1000);
	{
		std::fstream file(input,
		                  std::ios::in | std::ios::out | std::ios::binary);
		uint32_t size = GetParam();
		file.seekp(4);
		file.write(reinterpret_cast<const char*>(&size), 4);
		file.seekp(40);
		file.write(reinterpret_cast<const char*>(&size), 4);
	}
	run_result result =
	    run_velmor({"--input", input, "--output", dir / "copy.wav"}, dir);
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(decode(dir / "copy.wav").ints.size(), 2000u);
}

INSTANTIATE_TEST_SUITE_P(VelmorRun, UnknownLengthWav,
                         testing::Values(0xFFFFFFFFu, 0x7FFFFFFFu));

TEST(VelmorRun, AnExactCopyMayReplaceItsInput) {
	TempDir dir;
	std::string input = dir / "same.wav";
	make_sound_file(input, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000, 10001);
	decoded original = decode(input);
	// Another spelling of the same name.
	run_result result = run_velmor(
	    {"--input", input, "--output", (dir.Path() / "." / "same.wav")}, dir);
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_TRUE(decode(input) == original);
}

TEST(VelmorRun, NarrowingSixtyFourBitFloatSamplesIsNoted) {
	TempDir dir;
	std::string input = dir / "double.wav";
	make_sound_file(input, SF_FORMAT_WAV | SF_FORMAT_DOUBLE, 2, 8000, 1000);
	run_result result =
	    run_velmor({"--input", input, "--output", dir / "copy.wav"}, dir);
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_NE(result.err.find("64-bit float"), std::string::npos) << result.err;
	EXPECT_NE(result.err.find("not exact"), std::string::npos) << result.err;
}

// #pragma mark - Output files

TEST(VelmorRun, TheSummarySaysWhichFilesWereWritten) {
	TempDir dir;
	run_result result = run_velmor({"--seconds", "0.2", "--output",
	                                dir / "a.wav", "--output", dir / "b.flac"},
	                               dir);
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_NE(result.out.find("files: written " + dir / "a.wav" + ", " +
	                          dir / "b.flac"),
	          std::string::npos)
	    << result.out;
}

TEST(VelmorRun, AnOutputThatCannotTakeItsNameLeavesEveryOtherAsItWas) {
	// A folder appears at the second name while the run streams: the first
	// output must not replace the file at its name either.
	TempDir dir;
	{
		std::ofstream old(dir / "a.wav");
		old << "the old a.wav";
	}
	pid_t pid =
	    spawn_velmor({"--mode", "recording", "--seconds", "1.5", "--output",
	                  dir / "a.wav", "--output", dir / "b.wav"},
	                 dir);
	// Both outputs are open: the folder gets in the way of the second one's
	// commit, not of its opening.
	wait_until_writing(pid, dir, 2);
	fs::create_directory(dir / "b.wav");
	run_result result = wait_velmor(pid, dir);
	EXPECT_EQ(result.status, 3) << result.err;
	EXPECT_NE(result.err.find("b.wav"), std::string::npos) << result.err;
	EXPECT_EQ(read_text(dir / "a.wav"), "the old a.wav");
	EXPECT_NE(result.out.find("files: none written"), std::string::npos)
	    << result.out;
	EXPECT_EQ(dir.Names(), (std::vector<std::string>{"a.wav", "b.wav"}));
}

class ReplacedOutput : public testing::TestWithParam<mode_t> {};

TEST_P(ReplacedOutput, KeepsThePermissionsOfTheFileItReplaces) {
	TempDir dir;
	std::string path = dir / "out.wav";
	{
		std::ofstream old(path);
		old << "old";
	}
	ASSERT_EQ(chmod(path.c_str(), GetParam()), 0);
	run_result result = run_velmor({"--seconds", "0.1", "--output", path}, dir);
	ASSERT_EQ(result.status, 0) << result.err;
	struct stat status;
	ASSERT_EQ(stat(path.c_str(), &status), 0);
	EXPECT_EQ(status.st_mode & 07777, GetParam());
	EXPECT_GT(status.st_size, 3);
}

INSTANTIATE_TEST_SUITE_P(VelmorRun, ReplacedOutput,
                         testing::Values(0600, 0640, 0604, 0755));

class LongOutputName : public testing::TestWithParam<size_t> {};

TEST_P(LongOutputName, IsWrittenUnderThatName) {
	TempDir dir;
	std::string name = std::string(GetParam() - 4, 'n') + ".wav";
	run_result result =
	    run_velmor({"--seconds", "0.1", "--output", dir / name}, dir);
	ASSERT_EQ(result.status, 0) << result.err;
	EXPECT_EQ(dir.Names(), std::vector<std::string>{name});
}

INSTANTIATE_TEST_SUITE_P(VelmorRun, LongOutputName,
                         testing::Values(240, 250, 255));

// #pragma mark - Writes that fail

TEST(VelmorRun, AFullDiskInRealTimeEndsTheRunAtTheFirstFailedWrite) {
	// A file-size limit of 1 MiB fails a write three seconds into a stream
	// of sixty.
	TempDir dir;
	spawn_options options;
	options.fileSizeLimit = 1 << 20;
	auto began = std::chrono::steady_clock::now();
	pid_t pid = spawn_velmor(
	    {"--mode", "realtime", "--seconds", "60", "--output", dir / "out.wav"},
	    dir, options);
	run_result result;
	ASSERT_TRUE(wait_velmor_for(pid, std::chrono::seconds(40), dir, &result))
	    << "still running after 40 s";
	EXPECT_EQ(result.status, 3) << result.err;
	EXPECT_NE(result.err.find("out.wav"), std::string::npos) << result.err;
	EXPECT_LT(std::chrono::steady_clock::now() - began,
	          std::chrono::seconds(40));
	EXPECT_TRUE(dir.Empty());
}

TEST(VelmorRun, ASummaryThatCannotBeWrittenIsAFailure) {
	TempDir dir;
	spawn_options options;
	options.stdoutPath = "/dev/full";
	run_result result = wait_velmor(
	    spawn_velmor({"--seconds", "0.1", "--null", "1"}, dir, options), dir);
	EXPECT_EQ(result.status, 3) << result.err;
	EXPECT_NE(result.err.find("summary"), std::string::npos) << result.err;

	// Quiet, there is no summary to lose.
	result = wait_velmor(
	    spawn_velmor({"--seconds", "0.1", "--null", "1", "-q"}, dir, options),
	    dir);
	EXPECT_EQ(result.status, 0) << result.err;
}

// #pragma mark - Runs that must go on, and runs that must end

TEST(VelmorRun, ARecordingRunSurvivesAStopOfSixSeconds) {
	TempDir dir;
	pid_t pid = spawn_velmor({"--mode", "recording", "--seconds", "2", "--null",
	                          "1", "--output", dir / "out.wav"},
	                         dir);
	wait_until_writing(pid, dir);
	std::this_thread::sleep_for(std::chrono::milliseconds(500));
	kill(pid, SIGSTOP);
	std::this_thread::sleep_for(std::chrono::seconds(6));
	kill(pid, SIGCONT);
	run_result result = wait_velmor(pid, dir);
	ASSERT_EQ(result.status, 0) << result.out << result.err;
	expect_every_sink_identical(result, 2);
	EXPECT_TRUE(fs::exists(dir / "out.wav"));
}

// The "source: ...: N buffers" of the summary, or -1.
int64_t source_buffers(const std::string& out) {
	size_t line = out.find("source: ");
	size_t end = out.find(" buffers, ", line);
	if (line == std::string::npos || end == std::string::npos)
		return -1;
	size_t begin = out.rfind(' ', end - 1);
	return std::stoll(out.substr(begin + 1, end - begin - 1));
}

TEST(VelmorRun, ARealTimeRunThatWasStoppedLosesOnlyTheLateBuffersAndGoesOn) {
	// Two seconds stopped put the stream far behind: the buffers that come
	// too late are dropped, and the rest of the stream still arrives.
	TempDir dir;
	pid_t pid = spawn_velmor({"--mode", "realtime", "--seconds", "4", "--null",
	                          "1", "--output", dir / "out.wav"},
	                         dir);
	wait_until_writing(pid, dir);
	std::this_thread::sleep_for(std::chrono::seconds(1));
	kill(pid, SIGSTOP);
	std::this_thread::sleep_for(std::chrono::seconds(2));
	kill(pid, SIGCONT);
	run_result result = wait_velmor(pid, dir);
	EXPECT_EQ(result.status, 4) << result.out << result.err;
	// 176400 frames in buffers of 1024: the whole stream was made and sent.
	EXPECT_EQ(source_buffers(result.out), 173) << result.out;
	EXPECT_GT(dropped_late(result.out), 0) << result.out;
	// What was lost is about the two seconds of the stop (86 buffers), not
	// the rest of the stream: allow a second more.
	std::vector<sink_line> lines = sink_lines(result.out);
	ASSERT_EQ(lines.size(), 2u) << result.out;
	for (const sink_line& line : lines) {
		EXPECT_EQ(line.buffers + line.missed, 173) << result.out;
		EXPECT_LT(line.missed, 130) << result.out;
	}
	EXPECT_EQ(result.err.find("no buffer came back"), std::string::npos)
	    << result.err;
}

TEST(VelmorRun, ABigToneInRealTimeLeavesEnoughTimeToMakeEachBuffer) {
	// 64 channels of 65536 frames: 16 MiB a buffer, which takes far longer
	// to make and count than the fixed part of the source's send-ahead, so
	// that every full buffer after the first came late. Five buffers, of
	// which a loaded machine may make one late all the same.
	TempDir dir;
	run_result result = run_velmor({"--mode", "realtime", "--channels", "64",
	                                "--frames-per-buffer", "65536", "--seconds",
	                                "6", "--null", "1"},
	                               dir);
	EXPECT_EQ(source_buffers(result.out), 5) << result.out;
	int64_t dropped = dropped_late(result.out);
	EXPECT_LE(dropped, 1) << result.out;
	EXPECT_EQ(result.status, dropped == 0 ? 0 : 4) << result.out << result.err;
}

TEST(VelmorRun, ARunStartedUnderNohupKeepsIgnoringSigHup) {
	TempDir dir;
	spawn_options options;
	options.ignoreHangUp = true;
	pid_t pid = spawn_velmor(
	    {"--mode", "recording", "--seconds", "1", "--output", dir / "out.wav"},
	    dir, options);
	wait_until_writing(pid, dir);
	kill(pid, SIGHUP);
	run_result result = wait_velmor(pid, dir);
	EXPECT_EQ(result.status, 0) << result.err;
	EXPECT_TRUE(fs::exists(dir / "out.wav"));
}

struct blocked_input_case {
	const char* name;
	// Whether the test opens the FIFO and writes the start of a file, then
	// stalls; otherwise no one ever opens it.
	bool stall;
	int signal;
};

void PrintTo(const blocked_input_case& test, std::ostream* out) {
	*out << test.name;
}

class BlockedInput : public testing::TestWithParam<blocked_input_case> {};

TEST_P(BlockedInput, ASignalStillEndsTheRunPromptly) {
	const blocked_input_case& test = GetParam();
	TempDir dir;
	std::string fifo = dir / "in.wav";
	ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
	pid_t pid =
	    spawn_velmor({"--input", fifo, "--output", dir / "out.wav"}, dir);
	int writer = -1;
	if (test.stall) {
		// Ten seconds promised, one written.
		std::string whole = dir / "whole.wav";
		make_sound_file(whole, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 8000,
		                80000);
		std::string bytes = read_text(whole);
		fs::remove(whole);
		writer = open(fifo.c_str(), O_WRONLY);
		ASSERT_GE(writer, 0);
		ASSERT_EQ(write(writer, bytes.data(), bytes.size() / 10),
		          static_cast<ssize_t>(bytes.size() / 10));
	}
	ASSERT_TRUE(wait_until([&] { return watches_signals(pid); }, 30000000));
	std::this_thread::sleep_for(std::chrono::milliseconds(300));
	kill(pid, test.signal);
	run_result result;
	bool ended = wait_velmor_for(pid, std::chrono::seconds(10), dir, &result);
	if (writer >= 0)
		close(writer);
	ASSERT_TRUE(ended) << "still running 10 s after the signal";
	EXPECT_EQ(result.status, 128 + test.signal) << result.err;
	EXPECT_NE(result.err.find("interrupted"), std::string::npos) << result.err;
	EXPECT_EQ(dir.Names(), std::vector<std::string>{"in.wav"});
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, BlockedInput,
    testing::Values(blocked_input_case{"FifoNeverOpenedSigInt", false, SIGINT},
                    blocked_input_case{"StalledPipeSigInt", true, SIGINT},
                    blocked_input_case{"StalledPipeSigTerm", true, SIGTERM}),
    [](const testing::TestParamInfo<blocked_input_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

} // namespace
