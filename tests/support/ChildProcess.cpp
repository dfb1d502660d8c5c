// Child processes for tests across processes. Any one thread at a time.
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

#include "OS.h"

// Spawns a program in a process group of its own, with its output going to two files, and follows
// it by polling. The constructor sets fPid only when the spawn succeeds, and Wait sets fReaped
// once it has collected the process. Signal and the destructor check both, because the pid of a
// reaped process may be given to another one. Output, Errors and WaitForLine read the files afresh
// on each call, so they also work after the process has ended.
extern char** environ;

namespace {

std::string read_file(const std::string& path) {
	std::ifstream in(path);
	std::stringstream text;
	text << in.rdbuf();
	return text.str();
}

} // namespace

ChildProcess::ChildProcess(const std::string& name,
                           const std::vector<std::string>& argv,
                           const std::string& folder,
                           const std::vector<std::string>& environment,
                           int passFd)
    : fName(name), fOutPath(folder + "/" + name + ".out"),
      fErrPath(folder + "/" + name + ".err") {
	std::vector<std::string> env;
	for (char** each = environ; *each != nullptr; each++) {
		std::string entry = *each;
		// The key keeps its '=', so HOME=/tmp replaces HOME=/root (key HOME=) but leaves
		// HOMEDIR=/x in place.
		std::string key = entry.substr(0, entry.find('=') + 1);
		bool overridden = false;
		for (const std::string& over : environment)
			overridden = overridden || over.rfind(key, 0) == 0;
		if (!overridden)
			env.push_back(entry);
	}
	env.insert(env.end(), environment.begin(), environment.end());

	std::vector<char*> args;
	for (const std::string& arg : argv)
		args.push_back(const_cast<char*>(arg.c_str()));
	args.push_back(nullptr);
	// These pointers lead into env's strings, so env must not change from here until the spawn.
	std::vector<char*> envp;
	for (const std::string& entry : env)
		envp.push_back(const_cast<char*>(entry.c_str()));
	envp.push_back(nullptr);

	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
	posix_spawn_file_actions_addopen(&actions, 1, fOutPath.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_addopen(&actions, 2, fErrPath.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (passFd >= 0)
		posix_spawn_file_actions_adddup2(&actions, passFd, 3);
	posix_spawnattr_t attributes;
	posix_spawnattr_init(&attributes);
	posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
	// Group 0 makes the child's pid its group id, which is what lets kill(-fPid) reach it and its
	// descendants in that group.
	posix_spawnattr_setpgroup(&attributes, 0);
	pid_t pid = -1;
	if (posix_spawn(&pid, args[0], &actions, &attributes, args.data(),
	                envp.data()) == 0)
		fPid = pid;
	posix_spawnattr_destroy(&attributes);
	posix_spawn_file_actions_destroy(&actions);
}

ChildProcess::~ChildProcess() {
	if (fPid <= 0 || fReaped)
		return;
	kill(-fPid, SIGKILL);
	int status;
	while (waitpid(fPid, &status, 0) < 0 && errno == EINTR) {
	}
}

void ChildProcess::Signal(int signal) {
	if (fPid > 0 && !fReaped)
		kill(-fPid, signal);
}

bool ChildProcess::Wait(bigtime_t timeout, int* outStatus) {
	if (fPid <= 0)
		return false;
	if (fReaped)
		return true;
	const bigtime_t deadline = system_time() + timeout;
	for (;;) {
		int status = 0;
		pid_t got = waitpid(fPid, &status, WNOHANG);
		if (got == fPid) {
			fReaped = true;
			if (outStatus != nullptr)
				*outStatus = status;
			return true;
		}
		// Tested after waitpid, so a timeout of 0 still polls once.
		if (system_time() >= deadline)
			return false;
		snooze(2000);
	}
}

bool ChildProcess::ExitedCleanly(bigtime_t timeout) {
	int status = 0;
	return Wait(timeout, &status) && WIFEXITED(status) &&
	       WEXITSTATUS(status) == 0;
}

std::string ChildProcess::Output() const {
	return read_file(fOutPath);
}

std::string ChildProcess::Errors() const {
	return read_file(fErrPath);
}

std::string ChildProcess::WaitForLine(const std::string& prefix,
                                      bigtime_t timeout) const {
	const bigtime_t deadline = system_time() + timeout;
	for (;;) {
		std::istringstream lines(Output());
		std::string line;
		// Reaching the end of the text without a newline sets eof, so a half-written last line is
		// passed over: "port 80" is not returned yet, but "port 8080" is once its newline is in
		// the file.
		while (std::getline(lines, line))
			if (line.rfind(prefix, 0) == 0 && !lines.eof())
				return line;
		if (system_time() >= deadline)
			return "";
		snooze(5000);
	}
}
