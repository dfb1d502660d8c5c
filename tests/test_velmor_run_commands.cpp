// velmor-run's command tree as a user meets it: every subcommand answers
// --help with its own usage, every usage error is one line "velmor-run: ...
// (see --help)" with exit status 2, and every file that cannot be read or
// written is exit status 3, before any media server is asked for. Runs on
// the test's main thread; velmor-run is a child process.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "TestSupport.h"

namespace {

// Handed to Wait separately for each case, so it limits one child process and not the whole table.
constexpr bigtime_t kDeadline = 30000000;

// One row of the table. The test passes args and text through with_folder, so both may contain
// "@"; name is used as it stands.
struct command_case {
	// Becomes the last part of the GoogleTest test name, so it must be unique in the table and
	// hold only letters, digits or underscores.
	const char* name;
	// velmor-run's arguments; "@" stands for the test's folder.
	std::vector<std::string> args;
	// Also picks the checks: 0 examines standard output, anything else examines standard error,
	// and only 2 expects the "(see --help)" ending.
	int status;
	// For status 0, a line of standard output; else a part of the one line
	// on standard error.
	std::string text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// command_case. Without it a failing case would be printed as raw bytes.
void PrintTo(const command_case& test, std::ostream* out) {
	*out << test.name;
}

// Rows are filled by position, in the order name, args, status, text, so reordering the members of
// command_case means reordering every row.
const command_case kCommandCases[] = {
    // Help, one for each command.
    {"MainHelp", {"--help"}, 0, "Usage: velmor-run [OPTIONS] [SUBCOMMAND]"},
    {"ServeHelp", {"serve", "--help"}, 0, "Usage: velmor-run serve [OPTIONS] NAME"},
    {"AttachHelp", {"attach", "-h"}, 0, "Usage: velmor-run attach [OPTIONS] NAME"},
    {"ListHelp", {"list", "--help"}, 0, "Usage: velmor-run list [OPTIONS]"},
    {"TopHelp", {"top", "--help"}, 0, "Usage: velmor-run top [OPTIONS]"},
    {"GraphHelp", {"graph", "--help"}, 0, "Usage: velmor-run graph [OPTIONS]"},
    {"ConnectHelp", {"connect", "--help"}, 0,
     "Usage: velmor-run connect [OPTIONS] SOURCE DESTINATION"},
    {"DisconnectHelp", {"disconnect", "--help"}, 0,
     "Usage: velmor-run disconnect [OPTIONS] SOURCE DESTINATION"},
    // Usage errors.
    {"MainUnknownOption", {"--frob"}, 2, "--frob"},
    {"MainNotANumber", {"--seconds", "nan"}, 2, "--seconds"},
    {"MainTooManySinks", {"--null", "99"}, 2, "--null"},
    {"UnknownSubcommand", {"frob"}, 2, "frob"},
    {"StandardOutputWithoutAType", {"-o", "-"}, 2, "--output -: give the type"},
    {"ATypeWithoutAPipe", {"-o", "@/a.wav", "--type", "wav"}, 2,
     "--type: it names the type of -i - or -o -"},
    {"AnUnknownType", {"-i", "-", "--type", "xyz"}, 2,
     "--type: unknown sound file type 'xyz'"},
    {"MainOptionBeforeASubcommand", {"--null", "2", "list"}, 2,
     "list: --null goes after list"},
    {"NothingToStreamTo", {"--null", "0"}, 2, "nothing to stream to"},
    {"ServeWithoutAName", {"serve"}, 2, "serve: NAME is required"},
    {"ServeUnknownOption", {"serve", "tone", "--frob"}, 2, "serve: "},
    {"ServeNegativeLength", {"serve", "tone", "--seconds", "-1"}, 2,
     "serve: --seconds"},
    {"ServeUnknownType", {"serve", "tone", "-o", "@/x.xyz"}, 2,
     "unknown sound file type"},
    {"AttachWithoutAName", {"attach"}, 2, "attach: NAME is required"},
    {"AttachWithNothingToRecordInto", {"attach", "tone"}, 2,
     "attach: nothing to record into"},
    {"AttachUnknownType", {"attach", "tone", "-o", "@/x"}, 2,
     "attach: --output: @/x: unknown sound file type"},
    {"AttachNegativeLength", {"attach", "tone", "--null", "1", "--seconds", "-1"},
     2, "attach: --seconds"},
    {"AttachEndlessLength", {"attach", "tone", "--null", "1", "--seconds", "inf"},
     2, "attach: --seconds"},
    {"AttachOutputTwice", {"attach", "tone", "-o", "@/a.wav", "-o", "@/a.wav"},
     2, "is given twice"},
    {"AttachUnknownOption", {"attach", "tone", "--rate", "5"}, 2, "attach: "},
    {"ListUnknownOption", {"list", "--frob"}, 2, "list: "},
    {"ListExtraArgument", {"list", "extra"}, 2, "list: "},
    {"TopUnknownOption", {"top", "--frob"}, 2, "top: "},
    {"TopTooShortAnInterval", {"top", "--interval", "0"}, 2,
     "top: --interval"},
    {"TopNotANumber", {"top", "--interval", "nan"}, 2, "top: --interval"},
    {"GraphUnknownType", {"graph", "-o", "@/g.txt"}, 2,
     "graph: --output: @/g.txt: unknown type"},
    {"GraphUnknownOption", {"graph", "--frob"}, 2, "graph: "},
    {"ConnectWithOneEnd", {"connect", "a:out_0"}, 2,
     "connect: DESTINATION is required"},
    {"ConnectNotNodeColonPort", {"connect", "a", "b:in_0"}, 2,
     "connect: a is not NODE:PORT"},
    {"DisconnectNotNodeColonPort", {"disconnect", "a:out_0", "b"}, 2,
     "disconnect: b is not NODE:PORT"},
    {"DisconnectThreeEnds", {"disconnect", "a:out_0", "b:in_0", "c"}, 2,
     "disconnect: "},
    // Files that cannot be read or written.
    {"MainMissingInput", {"-i", "@/missing.wav"}, 3, "cannot read @/missing.wav"},
    {"ServeMissingInput", {"serve", "tone", "-i", "@/missing.wav"}, 3,
     "cannot read @/missing.wav"},
    {"AttachIntoAMissingFolder", {"attach", "tone", "-o", "@/none/x.wav"}, 3,
     "cannot write @/none/x.wav"},
    {"GraphIntoAMissingFolder", {"graph", "-o", "@/none/g.svg"}, 3,
     "cannot write @/none/g.svg"},
};

// Takes text by value and edits that copy, so the shared table row stays unchanged for the caller.
std::string with_folder(std::string text, const std::string& folder) {
	// The search resumes after the inserted folder, so an "@" within the folder's own path is not
	// expanded again, which would never end. With folder "/tmp/t", "@/a.wav" becomes
	// "/tmp/t/a.wav" and the search goes on from index 6.
	for (size_t at = text.find('@'); at != std::string::npos;
	     at = text.find('@', at + folder.size()))
		text.replace(at, 1, folder);
	return text;
}

// An empty text gives no lines, and a last line counts with or without its newline. "a\n" gives
// one line but "a\n\n" gives two, so a stray blank line fails the one-line check.
std::vector<std::string> lines_of(const std::string& text) {
	std::vector<std::string> lines;
	std::istringstream in(text);
	std::string line;
	while (std::getline(in, line))
		lines.push_back(line);
	return lines;
}

class Commands : public testing::TestWithParam<command_case> {};

TEST_P(Commands, AnswerHelpUsageErrorsAndFileErrorsAlike) {
	const command_case& test = GetParam();
	TempDir dir;
	const std::string folder = dir.Path().string();
	// The program path comes first as argv[0]; the case's arguments follow with their folders
	// filled in.
	std::vector<std::string> argv = {VELMOR_RUN_PATH};
	for (const std::string& arg : test.args)
		argv.push_back(with_folder(arg, folder));
	// A runtime folder of the test's own: nothing here may reach the
	// user's media server, and none is started.
	ChildProcess run("run", argv, folder, {"XDG_RUNTIME_DIR=" + folder});
	int status = -1;
	ASSERT_TRUE(run.Wait(kDeadline, &status));
	// WEXITSTATUS means something only after a normal exit, so a child ended by a signal stops the
	// test here and shows the raw status.
	ASSERT_TRUE(WIFEXITED(status)) << status;
	EXPECT_EQ(WEXITSTATUS(status), test.status) << run.Errors();
	// Messages quote the path as the child received it, so the expected text needs the same folder
	// as the arguments.
	const std::string text = with_folder(test.text, folder);
	if (test.status == 0) {
		// The newlines on both sides demand a whole line: "Usage: velmor-run list [OPTIONS]" does
		// not match a line that goes on with " NAME". The one put before the output lets its first
		// line match too.
		EXPECT_NE(("\n" + run.Output()).find("\n" + text + "\n"),
		          std::string::npos)
		    << run.Output();
		EXPECT_EQ(run.Errors(), "");
		return;
	}
	EXPECT_EQ(run.Output(), "");
	std::vector<std::string> lines = lines_of(run.Errors());
	// Fatal, because lines[0] below needs a line to exist.
	ASSERT_EQ(lines.size(), 1u) << run.Errors();
	const std::string& line = lines[0];
	// Searching backwards from position 0 can match only at the start of the line, which makes
	// this a prefix test.
	EXPECT_EQ(line.rfind("velmor-run: ", 0), 0u) << line;
	EXPECT_NE(line.find(text), std::string::npos) << line;
	const std::string hint = " (see --help)";
	// The size test must come first: on a line shorter than the 13 characters of the hint, the
	// unsigned subtraction would wrap and compare would throw. A line of 40 characters is compared
	// from index 27.
	bool hinted = line.size() > hint.size() &&
	              line.compare(line.size() - hint.size(), hint.size(), hint) == 0;
	// Checks both directions: a usage error must end with the hint, and a file error, status 3,
	// must not.
	EXPECT_EQ(hinted, test.status == 2) << line;
}

INSTANTIATE_TEST_SUITE_P(VelmorRun, Commands, testing::ValuesIn(kCommandCases),
                         [](const auto& param) { return param.param.name; });

} // namespace
