// A JACK server of a test's own: `jackd --no-realtime` with the dummy
// driver (no sound hardware) under a name no other test or user shares,
// started by the constructor and stopped by the destructor. Used by the JACK
// tests and the JACK benchmark. Main thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "SupportDefs.h"

struct jack_server_options {
	int rate = 48000;
	int period = 1024;
	// Whether to ask for real-time scheduling (the benchmark does).
	bool realtime = false;
};

class JackServer {
public:
	explicit JackServer(const jack_server_options& options = {});
	// Stops the server if it still runs.
	~JackServer();
	JackServer(const JackServer&) = delete;
	JackServer& operator=(const JackServer&) = delete;

	// Whether the server runs and takes clients; else Failure() says why.
	bool Running() const { return fRunning; }
	const std::string& Failure() const { return fFailure; }
	const std::string& Name() const { return fName; }

	// Waits up to `timeout` µs until a port of that full name exists.
	bool WaitForPort(const std::string& port,
	                 bigtime_t timeout = 20000000) const;
	// Sends `signal` to the server and waits for it to end; after any
	// signal but SIGTERM, cleans up after it.
	void Kill(int signal);

private:
	void Start();
	// After a server was killed: frees what libjack keeps of it.
	void Reclaim();

	jack_server_options fOptions;
	std::string fName;
	pid_t fPid = -1;
	bool fRunning = false;
	std::string fFailure;
	std::string fLog;
};
