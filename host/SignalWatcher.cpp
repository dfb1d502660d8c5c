// Taking the ending signals on a thread of our own; see SignalWatcher.h.
// Watch and ForceExit run on that thread, everything else on the main
// thread.
#include "SignalWatcher.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "OS.h"
#include "SoundFile.h"

namespace {

const int kWatched[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// The ending signals that velmor-run did not inherit as ignored: one run
// under nohup keeps ignoring SIGHUP, one started in the background by a
// shell keeps ignoring SIGINT, as they were meant to.
sigset_t watched_signals() {
	sigset_t set;
	sigemptyset(&set);
	for (int signal : kWatched) {
		struct sigaction action;
		if (sigaction(signal, NULL, &action) == 0 &&
		    action.sa_handler == SIG_IGN)
			continue;
		sigaddset(&set, signal);
	}
	return set;
}

void make_pipe(int* fds) {
	if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
		fds[0] = fds[1] = -1;
}

void close_pipe(const int* fds) {
	if (fds[0] >= 0) {
		close(fds[0]);
		close(fds[1]);
	}
}

} // namespace

SignalWatcher::SignalWatcher() {
	sigset_t set = watched_signals();
	signal(SIGPIPE, SIG_IGN);
	signal(SIGXFSZ, SIG_IGN);
	// Without a signalfd the signals keep their default actions: they end
	// the process at once, which leaves no output file either.
	fSignalFD = signalfd(-1, &set, SFD_CLOEXEC);
	if (fSignalFD >= 0)
		pthread_sigmask(SIG_BLOCK, &set, NULL);
	make_pipe(fPipe);
	make_pipe(fQuitPipe);
	fThread = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
	if (fQuitPipe[1] >= 0) {
		char byte = 1;
		ssize_t ignored = write(fQuitPipe[1], &byte, 1);
		(void)ignored;
		fThread.join();
	} else {
		// Nothing to wake it with: it must not outlive us.
		fThread.detach();
	}
	close_pipe(fPipe);
	close_pipe(fQuitPipe);
	if (fSignalFD >= 0)
		close(fSignalFD);
}

int SignalWatcher::ExitStatusFor(int signal) {
	return 128 + signal;
}

const char* SignalWatcher::NameOf(int signal) {
	switch (signal) {
	case SIGINT:
		return "SIGINT";
	case SIGTERM:
		return "SIGTERM";
	case SIGHUP:
		return "SIGHUP";
	case SIGQUIT:
		return "SIGQUIT";
	default:
		return "a signal";
	}
}

void SignalWatcher::Watch() {
	pollfd entries[2] = {{fSignalFD, POLLIN, 0}, {fQuitPipe[0], POLLIN, 0}};
	bigtime_t deadline = 0;
	for (;;) {
		int timeout = -1;
		if (deadline != 0) {
			bigtime_t left = deadline - system_time();
			bool held = fCommitting.load(std::memory_order_acquire) ||
			            fTaken.load(std::memory_order_acquire);
			if (left <= 0 && !held)
				ForceExit(Signal(), false);
			timeout =
			    static_cast<int>((std::max<bigtime_t>(left, 0) + 999) / 1000);
			// Held off: look again now and then.
			if (left <= 0)
				timeout = 100;
		}
		int ready = poll(entries, 2, timeout);
		if (ready < 0 && errno != EINTR)
			return;
		if ((entries[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
			return;
		if ((entries[0].revents & POLLIN) == 0)
			continue;
		signalfd_siginfo info;
		if (read(fSignalFD, &info, sizeof(info)) != sizeof(info))
			continue;
		int signal = static_cast<int>(info.ssi_signo);
		int expected = 0;
		if (!fSignal.compare_exchange_strong(expected, signal))
			ForceExit(expected, true);
		deadline = system_time() + kGrace;
		if (fPipe[1] >= 0) {
			char byte = 1;
			ssize_t ignored = write(fPipe[1], &byte, 1);
			(void)ignored;
		}
	}
}

void SignalWatcher::ForceExit(int signal, bool repeated) {
	// Temporary files that have a name (where the file system cannot make
	// nameless ones) go first; the nameless ones go with the process.
	remove_sound_file_temporaries();
	fprintf(stderr,
	        "velmor-run: interrupted by %s; the run %s, so it ended at "
	        "once; %s\n",
	        NameOf(signal),
	        repeated ? "was interrupted again"
	                 : "did not stop within a second (its input blocks)",
	        fCommitting.load(std::memory_order_acquire)
	            ? "output files were being given their names: some may be "
	              "written"
	            : "no output file was written");
	fflush(stderr);
	_exit(ExitStatusFor(signal));
}

int SignalWatcher::Wait(bigtime_t timeout) {
	if (Signal() != 0)
		return Signal();
	if (fPipe[0] < 0) {
		usleep(static_cast<useconds_t>(timeout));
		return Signal();
	}
	pollfd entry = {fPipe[0], POLLIN, 0};
	int milliseconds = static_cast<int>((timeout + 999) / 1000);
	while (poll(&entry, 1, milliseconds) < 0 && errno == EINTR) {
	}
	// Nudges are used up; a signal is kept in fSignal, and stays there.
	char bytes[64];
	while (read(fPipe[0], bytes, sizeof(bytes)) > 0) {
	}
	return Signal();
}

void SignalWatcher::Nudge() {
	if (fPipe[1] < 0)
		return;
	// A full pipe is nudged already.
	char byte = 0;
	ssize_t ignored = write(fPipe[1], &byte, 1);
	(void)ignored;
}
