// The signals that end velmor-run (SIGINT, SIGTERM, SIGHUP, SIGQUIT): they
// are blocked in every thread, and a thread of ours takes them through a
// signalfd and writes a byte to a pipe that the main thread polls, so that
// no work is done in a signal handler and the main thread stops the graph
// itself. Should the main thread not have finished the run a second after
// the signal (an input that blocks in open or read: a FIFO that no one
// opens, a pipe that stalls), or should a second signal come, the watcher
// ends the process at once, with the same status and message; an output
// file not yet committed has no name then, so nothing is left behind (see
// SoundFile.h). A signal that velmor-run inherits as ignored (SIGHUP under
// nohup, SIGINT in a shell's background job) stays ignored. Made by the
// main thread before any other thread exists.
#pragma once

#include <atomic>
#include <thread>

#include "SupportDefs.h"

class SignalWatcher {
public:
	// How long after a signal the main thread has to end the run.
	static constexpr bigtime_t kGrace = 1000000;

	// Blocks the watched signals in the calling thread, so in every thread
	// made after it, and starts the watching thread. SIGPIPE and SIGXFSZ
	// are ignored: a reader that went away, or a file-size limit, is an
	// error on write, not a death.
	SignalWatcher();
	// Returns at once: the watching thread is woken, not waited for.
	~SignalWatcher();

	// Any thread: the first signal received, or 0.
	int Signal() const { return fSignal.load(std::memory_order_acquire); }
	// Main thread: waits up to `timeout` µs for a signal, or until Nudge is
	// called. Returns the signal, or 0.
	int Wait(bigtime_t timeout);
	// Any thread, without blocking: ends the Wait in progress, or the next
	// one, early (something changed that the main thread should look at).
	void Nudge();
	// Main thread: the run is past its stream and gives output files their
	// names. From now on a signal does not end the process at the grace
	// deadline (what is left does not wait on the input, and stopping it
	// halfway would leave some files written and others not); a second
	// signal still does.
	void BeginCommit() { fCommitting.store(true, std::memory_order_release); }
	// Main thread: the signal ends the input and the run goes on to its end
	// (a recording ended by Ctrl-C), which does not wait on a blocked input:
	// no end at the grace deadline; a second signal still ends it.
	void TakeAsEndOfInput() { fTaken.store(true, std::memory_order_release); }

	// The exit status for a run ended by `signal`: 128 + its number.
	static int ExitStatusFor(int signal);
	// "SIGINT", "SIGTERM", "SIGHUP", "SIGQUIT".
	static const char* NameOf(int signal);

private:
	SignalWatcher(const SignalWatcher&) = delete;
	SignalWatcher& operator=(const SignalWatcher&) = delete;
	void Watch();
	[[noreturn]] void ForceExit(int signal, bool repeated);

	int fSignalFD;
	// Written once a signal came, and by Nudge; the main thread polls the
	// read end.
	int fPipe[2];
	// Written by the destructor to wake the watching thread.
	int fQuitPipe[2];
	std::atomic<int> fSignal{0};
	std::atomic<bool> fCommitting{false};
	std::atomic<bool> fTaken{false};
	std::thread fThread;
};
