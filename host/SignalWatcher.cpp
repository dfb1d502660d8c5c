// Taking SIGINT and SIGTERM on a thread of our own; see SignalWatcher.h.
// Watch runs on that thread, everything else on the main thread.
#include "SignalWatcher.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

sigset_t watched_signals() {
	sigset_t set;
	sigemptyset(&set);
	sigaddset(&set, SIGINT);
	sigaddset(&set, SIGTERM);
	return set;
}

} // namespace

SignalWatcher::SignalWatcher() {
	sigset_t set = watched_signals();
	pthread_sigmask(SIG_BLOCK, &set, NULL);
	// A reader that went away (velmor-run | head) is an error on write, not
	// a death.
	signal(SIGPIPE, SIG_IGN);
	if (pipe2(fPipe, O_CLOEXEC | O_NONBLOCK) != 0)
		fPipe[0] = fPipe[1] = -1;
	fThread = std::thread([this] { Watch(); });
}

SignalWatcher::~SignalWatcher() {
	fQuitting.store(true, std::memory_order_release);
	fThread.join();
	if (fPipe[0] >= 0) {
		close(fPipe[0]);
		close(fPipe[1]);
	}
}

void SignalWatcher::Watch() {
	sigset_t set = watched_signals();
	// Short waits, so that the destructor need not send us anything.
	const timespec interval = {0, 50 * 1000 * 1000};
	while (!fQuitting.load(std::memory_order_acquire)) {
		int signal = sigtimedwait(&set, NULL, &interval);
		if (signal <= 0)
			continue;
		int expected = 0;
		fSignal.compare_exchange_strong(expected, signal);
		if (fPipe[1] >= 0) {
			char byte = 1;
			ssize_t ignored = write(fPipe[1], &byte, 1);
			(void)ignored;
		}
	}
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
	return Signal();
}
