// What velmor-run writes where, and where it finds the add-on: its standard
// output holds its summary and nothing else, the node's lines go to standard
// error with a prefix (or nowhere under --quiet), the kit's debug lines
// appear with --verbose or VELMOR_DEBUG, and VELMOR_ADDON_PATH is searched
// before the add-on's usual places. velmor-run runs as a child process with
// the environment each case gives it; the test's main thread waits for it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "TestSupport.h"
#include "VelmorVersion.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct run_result {
	int status = -1;
	std::vector<std::string> out;
	std::vector<std::string> err;
};

std::vector<std::string> read_lines(const fs::path& path) {
	std::ifstream file(path);
	std::vector<std::string> lines;
	std::string line;
	while (std::getline(file, line))
		lines.push_back(line);
	return lines;
}

std::string joined(const std::vector<std::string>& lines) {
	std::string text;
	for (const std::string& line : lines)
		text += line + "\n";
	return text;
}

// Runs velmor-run in `dir` with `args`, its environment changed by `env`
// (an empty value removes the variable), and waits for it.
run_result run_velmor(const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& env,
                      const TempDir& dir) {
	std::vector<std::string> variables;
	for (char** entry = environ; *entry != nullptr; entry++) {
		std::string variable = *entry;
		std::string name = variable.substr(0, variable.find('='));
		if (env.count(name) == 0)
			variables.push_back(variable);
	}
	for (const auto& [name, value] : env) {
		if (!value.empty())
			variables.push_back(name + "=" + value);
	}
	std::vector<char*> envp;
	for (std::string& variable : variables)
		envp.push_back(variable.data());
	envp.push_back(nullptr);

	std::vector<std::string> argStrings = {VELMOR_RUN_PATH};
	argStrings.insert(argStrings.end(), args.begin(), args.end());
	std::vector<char*> argv;
	for (std::string& arg : argStrings)
		argv.push_back(arg.data());
	argv.push_back(nullptr);

	const std::string out = dir / ".stdout";
	const std::string err = dir / ".stderr";
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
	posix_spawn_file_actions_addchdir_np(&actions, dir.Path().c_str());
	pid_t pid = -1;
	int spawned = posix_spawn(&pid, VELMOR_RUN_PATH, &actions, nullptr,
	                          argv.data(), envp.data());
	posix_spawn_file_actions_destroy(&actions);
	run_result result;
	if (spawned != 0) {
		ADD_FAILURE() << "cannot start " << VELMOR_RUN_PATH;
		return result;
	}
	int status = 0;
	while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
	}
	result.status =
	    WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
	result.out = read_lines(out);
	result.err = read_lines(err);
	fs::remove(out);
	fs::remove(err);
	return result;
}

bool is_summary_line(const std::string& line) {
	for (const char* start :
	     {"source: ", "sink ", "node: Velmor, ", "run: ", "result: "}) {
		if (line.rfind(start, 0) == 0)
			return true;
	}
	return false;
}

size_t count_starting(const std::vector<std::string>& lines,
                      const std::string& start) {
	size_t count = 0;
	for (const std::string& line : lines)
		count += line.rfind(start, 0) == 0;
	return count;
}

// #pragma mark - Where the lines go

struct output_case {
	const char* name;
	std::vector<std::string> args;
	std::map<std::string, std::string> env;
	bool summary;
	bool nodeLines;
	bool debugLines;
};

void PrintTo(const output_case& test, std::ostream* out) {
	*out << test.name;
}

// VELMOR_DEBUG is taken out of the test's own environment unless a case
// sets it, so that a developer's setting does not change the outcome.
const output_case kOutputCases[] = {
    {.name = "Plain",
     .args = {},
     .env = {{"VELMOR_DEBUG", ""}},
     .summary = true,
     .nodeLines = false,
     .debugLines = false},
    {.name = "Quiet",
     .args = {"--quiet"},
     .env = {{"VELMOR_DEBUG", ""}},
     .summary = false,
     .nodeLines = false,
     .debugLines = false},
    {.name = "Verbose",
     .args = {"--verbose"},
     .env = {{"VELMOR_DEBUG", ""}},
     .summary = true,
     .nodeLines = true,
     .debugLines = true},
    {.name = "DebugFromTheEnvironment",
     .args = {},
     .env = {{"VELMOR_DEBUG", "1"}},
     .summary = true,
     .nodeLines = false,
     .debugLines = true},
    {.name = "DebugTurnedOffInTheEnvironment",
     .args = {},
     .env = {{"VELMOR_DEBUG", "0"}},
     .summary = true,
     .nodeLines = false,
     .debugLines = false},
};

class Output : public testing::TestWithParam<output_case> {};

TEST_P(Output,
       StandardOutputHoldsTheSummaryAndNodeLinesGoToStandardErrorWhenVerbose) {
	const output_case& test = GetParam();
	TempDir dir;
	std::vector<std::string> args = {"--seconds", "0.2", "--null", "2"};
	args.insert(args.end(), test.args.begin(), test.args.end());
	run_result result = run_velmor(args, test.env, dir);
	ASSERT_EQ(result.status, 0) << joined(result.err);

	if (test.summary) {
		EXPECT_FALSE(result.out.empty());
		for (const std::string& line : result.out)
			EXPECT_TRUE(is_summary_line(line))
			    << "not a summary line: " << line;
		EXPECT_EQ(count_starting(result.out, "result: ok"), 1u)
		    << joined(result.out);
	} else {
		EXPECT_TRUE(result.out.empty()) << joined(result.out);
	}

	// Two outputs connected and disconnected: under --verbose the node
	// says so for each, in its own words after the prefix.
	size_t connects =
	    count_starting(result.err, "velmor-run: node: Velmor::Connect");
	size_t disconnects =
	    count_starting(result.err, "velmor-run: node: Velmor::Disconnect");
	if (test.nodeLines) {
		EXPECT_EQ(connects, 2u) << joined(result.err);
		EXPECT_EQ(disconnects, 2u) << joined(result.err);
	} else {
		EXPECT_EQ(count_starting(result.err, "velmor-run: node: "), 0u)
		    << joined(result.err);
	}

	size_t debug = count_starting(result.err, "mediakit: debug: ");
	if (test.debugLines) {
		EXPECT_GE(count_starting(result.err, "mediakit: debug: connected "), 3u)
		    << joined(result.err);
		EXPECT_GE(count_starting(result.err, "mediakit: debug: disconnect "),
		          3u)
		    << joined(result.err);
		EXPECT_GE(count_starting(result.err, "mediakit: debug: buffer group "),
		          1u)
		    << joined(result.err);
	} else {
		EXPECT_EQ(debug, 0u) << joined(result.err);
	}

	// Nothing else reaches standard error in a run that succeeds.
	for (const std::string& line : result.err) {
		EXPECT_TRUE(line.rfind("velmor-run: node: ", 0) == 0 ||
		            line.rfind("mediakit: debug: ", 0) == 0)
		    << "unexpected line: " << line;
	}
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, Output, testing::ValuesIn(kOutputCases),
    [](const testing::TestParamInfo<output_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

// #pragma mark - Finding the add-on

const std::string kAddOnName = fs::path(VELMOR_ADDON_PATH).filename();

// The add-on that --describe says it loaded.
std::string loaded_add_on(const run_result& result) {
	for (const std::string& line : result.out) {
		if (line.rfind("add-on: ", 0) == 0)
			return line.substr(8);
	}
	return std::string();
}

struct search_case {
	const char* name;
	// The VELMOR_ADDON_PATH to set, with "@" standing for the folder that
	// holds a copy of the add-on and "%" for one that holds nothing.
	const char* addOnPath;
	// Whether the copy must be the one loaded; otherwise the build tree's.
	bool loadsTheCopy;
};

void PrintTo(const search_case& test, std::ostream* out) {
	*out << test.name;
}

const search_case kSearchCases[] = {
    {"OneFolder", "@", true},
    {"AfterFoldersWithoutIt", "%:/nonexistent/folder:@", true},
    {"EmptyEntriesSkipped", "::@:", true},
    {"FirstFolderWins", "@:%", true},
    {"NotInAnyFolderFallsBackToTheBuildTree", "%:/nonexistent/folder", false},
    {"EmptyFallsBackToTheBuildTree", "", false},
};

class AddOnSearch : public testing::TestWithParam<search_case> {};

TEST_P(AddOnSearch, VelmorAddOnPathIsSearchedBeforeTheUsualPlaces) {
	const search_case& test = GetParam();
	TempDir dir;
	fs::create_directory(dir / "with");
	fs::create_directory(dir / "without");
	const fs::path copy = fs::path(dir / "with") / kAddOnName;
	fs::copy_file(VELMOR_ADDON_PATH, copy);

	std::string addOnPath;
	for (const char* c = test.addOnPath; *c != '\0'; c++) {
		if (*c == '@')
			addOnPath += dir / "with";
		else if (*c == '%')
			addOnPath += dir / "without";
		else
			addOnPath += *c;
	}
	run_result result =
	    run_velmor({"--describe"}, {{"VELMOR_ADDON_PATH", addOnPath}}, dir);
	ASSERT_EQ(result.status, 0) << joined(result.err);
	fs::path loaded = loaded_add_on(result);
	ASSERT_FALSE(loaded.empty()) << joined(result.out);
	if (test.loadsTheCopy)
		EXPECT_TRUE(fs::equivalent(loaded, copy)) << loaded;
	else
		EXPECT_TRUE(fs::equivalent(loaded, VELMOR_ADDON_PATH)) << loaded;
}

INSTANTIATE_TEST_SUITE_P(
    VelmorRun, AddOnSearch, testing::ValuesIn(kSearchCases),
    [](const testing::TestParamInfo<search_case>& testInfo) {
	    return std::string(testInfo.param.name);
    });

TEST(VelmorRun, ABareAddOnNameIsNeverLookedUpInTheLibraryPath) {
	TempDir dir;
	const std::string folder = fs::path(VELMOR_ADDON_PATH).parent_path();
	run_result result = run_velmor(
	    {"--describe", "--addon", kAddOnName},
	    {{"LD_LIBRARY_PATH", folder}, {"VELMOR_ADDON_PATH", folder}}, dir);
	EXPECT_EQ(result.status, 3) << joined(result.out) << joined(result.err);
	ASSERT_EQ(result.err.size(), 1u) << joined(result.err);
	EXPECT_NE(result.err[0].find(kAddOnName), std::string::npos)
	    << result.err[0];
	EXPECT_TRUE(loaded_add_on(result).empty()) << joined(result.out);
}

TEST(VelmorRun, NamesEveryPlaceItLookedWhenTheAddOnIsNowhere) {
	TempDir dir;
	// A copy of velmor-run in a folder of its own has no add-on beside it
	// and no installed add-on folder; it still finds the kit through the
	// build tree's RUNPATH.
	fs::create_directory(dir / "bin");
	const fs::path program = fs::path(dir / "bin") / "velmor-run";
	fs::copy_file(VELMOR_RUN_PATH, program);
	TempDir elsewhere;
	run_result result;
	{
		// run_velmor starts VELMOR_RUN_PATH; start the copy by hand here.
		std::vector<std::string> argStrings = {program.string(), "--describe"};
		std::vector<char*> argv;
		for (std::string& arg : argStrings)
			argv.push_back(arg.data());
		argv.push_back(nullptr);
		std::string variable =
		    "VELMOR_ADDON_PATH=" + (elsewhere.Path() / "none").string();
		std::vector<char*> envp = {variable.data(), nullptr};
		const std::string err = dir / ".stderr";
		posix_spawn_file_actions_t actions;
		posix_spawn_file_actions_init(&actions);
		posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
		                                 O_WRONLY, 0);
		posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
		                                 O_WRONLY | O_CREAT | O_TRUNC, 0644);
		pid_t pid = -1;
		ASSERT_EQ(posix_spawn(&pid, program.c_str(), &actions, nullptr,
		                      argv.data(), envp.data()),
		          0);
		posix_spawn_file_actions_destroy(&actions);
		int status = 0;
		while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
		}
		result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
		result.err = read_lines(err);
	}
	EXPECT_EQ(result.status, 3);
	ASSERT_EQ(result.err.size(), 1u) << joined(result.err);
	const std::string& line = result.err[0];
	for (const std::string& place :
	     {(elsewhere.Path() / "none" / kAddOnName).string(),
	      (dir.Path() / "bin" / VELMOR_BIN_TO_ADDONDIR / kAddOnName)
	          .lexically_normal()
	          .string(),
	      (dir.Path() / "addon" / kAddOnName).string(),
	      (dir.Path() / "bin" / kAddOnName).string()}) {
		EXPECT_NE(line.find(place), std::string::npos) << place << "\n" << line;
	}
}

} // namespace
