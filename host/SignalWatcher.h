// SIGINT and SIGTERM for velmor-run: the signals are blocked in every
// thread, and a thread of ours takes them with sigtimedwait and writes a
// byte to a pipe that the main thread polls, so that no work is done in a
// signal handler and the main thread stops the graph itself. Made by the
// main thread before any other thread exists.
#pragma once

#include <atomic>
#include <thread>

#include "SupportDefs.h"

class SignalWatcher {
public:
	// Blocks SIGINT and SIGTERM in the calling thread, so in every thread
	// made after it, and starts the watching thread.
	SignalWatcher();
	~SignalWatcher();

	// Any thread: the first signal received, or 0.
	int Signal() const { return fSignal.load(std::memory_order_acquire); }
	// Main thread: waits up to `timeout` µs for a signal. Returns it, or 0.
	int Wait(bigtime_t timeout);

private:
	SignalWatcher(const SignalWatcher&) = delete;
	SignalWatcher& operator=(const SignalWatcher&) = delete;
	void Watch();

	int fPipe[2];
	std::atomic<int> fSignal{0};
	std::atomic<bool> fQuitting{false};
	std::thread fThread;
};
