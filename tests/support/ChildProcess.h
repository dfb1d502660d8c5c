// A program started by a test: its argv and environment built before it
// starts, a process group of its own, standard output and error into files
// of a folder, a wait with a deadline, and a kill and reap when the object
// goes, however the test ends. Any one thread at a time.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "SupportDefs.h"

class ChildProcess {
public:
	// Starts `argv` (argv[0] is a path) with the test's environment plus
	// `environment` ("NAME=value", overriding), writing its output to
	// `folder`/`name`.out and .err. Started() tells whether it ran. With
	// `passFd`, the child gets that descriptor as its descriptor 3, as a
	// service manager passes a socket.
	ChildProcess(const std::string& name, const std::vector<std::string>& argv,
	             const std::string& folder,
	             const std::vector<std::string>& environment = {},
	             int passFd = -1);
	// Kills the process group (SIGKILL) and reaps the process when it still
	// runs.
	~ChildProcess();
	ChildProcess(const ChildProcess&) = delete;
	ChildProcess& operator=(const ChildProcess&) = delete;

	bool Started() const { return fPid > 0; }
	pid_t Pid() const { return fPid; }

	// Sends `signal` to the process group.
	void Signal(int signal);
	// Waits up to `timeout` µs for the process to end and reaps it. True
	// when it ended; `*outStatus` gets its wait status.
	bool Wait(bigtime_t timeout, int* outStatus = nullptr);
	// True when it ended with exit status 0.
	bool ExitedCleanly(bigtime_t timeout);

	// What it wrote so far.
	std::string Output() const;
	std::string Errors() const;
	// Waits up to `timeout` µs for a line of its standard output that
	// starts with `prefix`, and returns it (without the newline), or "".
	std::string WaitForLine(const std::string& prefix,
	                        bigtime_t timeout = 20000000) const;

private:
	std::string fName;
	std::string fOutPath;
	std::string fErrPath;
	pid_t fPid = -1;
	bool fReaped = false;
};
