// The media server's one thread: the accept and poll loop, which takes
// same-user clients, reads their requests and answers each through the
// table of operations (ServerOperations.cpp), and drops a client that hangs
// up or misbehaves (ServerCleanup.cpp).
//
// What a client may do is checked by the operations, whatever it sends: it
// deletes only ports it made, registers a node only on a control port it
// made, unregisters and publishes only its own nodes, records only
// connections with an end at a port of its process and removes only those
// its process recorded, maps a group only when a buffer of it was sent to
// its process, and opens any live port but the server's own (a port id is
// given out by the registry and in messages, and every client is the same
// user). What each process holds is bounded (see Allow), over all its
// connections. A client that sends a record of the wrong size, or whose
// socket does not take an answer at once, is dropped and cleaned up after.
//
// The thread never waits on a client: answers go out on non-blocking
// sockets, and a message to a client's port that does not fit at once is
// queued and retried from the poll loop (see WriteToClient). The poll
// loop sleeps until a request comes or until the next thing it must do by
// itself (a retry, a hello deadline, the idle stop).

#include "MediaServer.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ServerLimits.h"
#include "wire/ServerLink.h"

using namespace server_limits;

namespace {

// The descriptors open in this process now.
int32 open_descriptors() {
	int32 count = 0;
	if (DIR* folder = opendir("/proc/self/fd")) {
		while (struct dirent* entry = readdir(folder))
			if (entry->d_name[0] != '.')
				count++;
		closedir(folder);
		// The folder's own.
		count--;
	}
	return count;
}

} // namespace

MediaServer::MediaServer(const server_options& options)
    : fOptions(options), fPorts(new port[kMaxPorts]), fNextNode(kFirstNodeID) {}

MediaServer::~MediaServer() {
	for (auto& entry : fClients)
		close(entry.second.fd);
	for (int32 i = 0; i < kMaxPorts; i++)
		if (fPorts[i].id != 0)
			shared_area_release(&fPorts[i].area);
	for (auto& entry : fGroups)
		shared_area_release(&entry.second.area);
	if (fListener >= 0) {
		close(fListener);
		if (fOwnsSocketPath)
			unlink(fSocketPath.c_str());
	}
	if (fSignals >= 0)
		close(fSignals);
	if (fLockFd >= 0)
		close(fLockFd);
	if (fSpare >= 0)
		close(fSpare);
}

status_t MediaServer::Listen() {
	struct sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	if (fSocketPath.size() >= sizeof(address.sun_path)) {
		fprintf(stderr, "velmor-media-server: socket path %s is too long\n",
		        fSocketPath.c_str());
		return B_ERROR;
	}
	memcpy(address.sun_path, fSocketPath.c_str(), fSocketPath.size() + 1);
	// Whoever held the lock before is gone: its socket is stale.
	unlink(fSocketPath.c_str());
	fListener =
	    socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	mode_t oldMask = umask(0077);
	int bound =
	    fListener < 0
	        ? -1
	        : bind(fListener, reinterpret_cast<struct sockaddr*>(&address),
	               sizeof(address));
	umask(oldMask);
	if (bound != 0 || listen(fListener, 64) != 0) {
		fprintf(stderr, "velmor-media-server: cannot listen on %s: %s\n",
		        fSocketPath.c_str(), strerror(errno));
		return B_ERROR;
	}

	fOwnsSocketPath = true;
	return B_OK;
}

status_t MediaServer::Start() {
	const std::string lockPath = fOptions.dir + "/velmor-media-server.lock";
	fLockFd =
	    open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
	if (fLockFd < 0) {
		fprintf(stderr, "velmor-media-server: cannot open %s: %s\n",
		        lockPath.c_str(), strerror(errno));
		return B_ERROR;
	}
	if (flock(fLockFd, LOCK_EX | LOCK_NB) != 0)
		return B_BUSY;

	fSocketPath = media_server_socket_path(fOptions.dir);
	if (fOptions.listener >= 0) {
		fListener = fOptions.listener;
	} else if (Listen() != B_OK) {
		return B_ERROR;
	}

	sigset_t stops;
	sigemptyset(&stops);
	sigaddset(&stops, SIGTERM);
	sigaddset(&stops, SIGINT);
	sigprocmask(SIG_BLOCK, &stops, nullptr);
	fSignals = signalfd(-1, &stops, SFD_CLOEXEC | SFD_NONBLOCK);
	signal(SIGPIPE, SIG_IGN);

	// As many descriptors as the system lets this user have: every
	// connection, port and group holds one.
	struct rlimit limit;
	if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
		if (limit.rlim_cur < limit.rlim_max) {
			limit.rlim_cur = limit.rlim_max;
			setrlimit(RLIMIT_NOFILE, &limit);
			getrlimit(RLIMIT_NOFILE, &limit);
		}
		fDescriptorLimit = int32(std::min<rlim_t>(limit.rlim_cur, INT32_MAX));
	} else {
		fDescriptorLimit = 1024;
	}
	fSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);

	client self;
	if (CreatePort(self, kOwnPortCapacity, "media server", &fOwnPort) != B_OK) {
		fprintf(stderr, "velmor-media-server: no port of its own\n");
		return B_ERROR;
	}
	// What the server holds for itself; clients' descriptors come on top.
	fBaseDescriptors = open_descriptors();
	fprintf(stderr, "velmor-media-server: listening on %s%s\n",
	        fSocketPath.c_str(),
	        fOwnsSocketPath ? "" : " (socket passed by the service manager)");
	return B_OK;
}

int MediaServer::Run() {
	bigtime_t idleSince = system_time();
	for (;;) {
		std::vector<struct pollfd> watch;
		watch.push_back({fListener, POLLIN, 0});
		watch.push_back({fSignals, POLLIN, 0});
		std::vector<int> numbers;
		for (auto& entry : fClients) {
			watch.push_back({entry.second.fd, POLLIN, 0});
			numbers.push_back(entry.first);
		}
		// Nothing is polled for on a timer: the loop sleeps until a
		// message, or the next thing it has to do by itself.
		int timeout = -1;
		const bigtime_t due = NextDeadline(idleSince);
		if (due >= 0) {
			const bigtime_t left = std::max<bigtime_t>(due - system_time(), 0);
			timeout = int(std::min<bigtime_t>((left + 999) / 1000, INT32_MAX));
		}
		int ready = poll(watch.data(), watch.size(), timeout);
		if (ready < 0 && errno != EINTR) {
			fprintf(stderr, "velmor-media-server: poll: %s\n", strerror(errno));
			return 1;
		}
		if (ready > 0 && watch[1].revents != 0) {
			struct signalfd_siginfo info;
			if (read(fSignals, &info, sizeof(info)) == sizeof(info)) {
				fprintf(stderr, "velmor-media-server: stopping on %s\n",
				        strsignal(int(info.ssi_signo)));
				return 0;
			}
		}
		for (size_t i = 0; ready > 0 && i < numbers.size(); i++) {
			short events = watch[i + 2].revents;
			if (events == 0)
				continue;
			auto found = fClients.find(numbers[i]);
			if (found == fClients.end())
				continue;
			if ((events & POLLIN) != 0) {
				if (!Serve(found->second))
					Drop(numbers[i], "hung up");
			} else {
				Drop(numbers[i], "hung up");
			}
		}
		if (ready > 0 && watch[0].revents != 0)
			Accept();
		RetryStuckPorts();
		DropSilentClients();

		if (!fClients.empty()) {
			idleSince = system_time();
		} else if (fOptions.idle_time >= 0 &&
		           system_time() - idleSince >=
		               bigtime_t(fOptions.idle_time * 1e6)) {
			fprintf(stderr,
			        "velmor-media-server: no client for %g s; "
			        "stopping\n",
			        fOptions.idle_time);
			return 0;
		}
	}
}

bigtime_t MediaServer::NextDeadline(bigtime_t idleSince) const {
	bigtime_t due = -1;
	auto consider = [&due](bigtime_t at) {
		if (due < 0 || at < due)
			due = at;
	};
	for (const auto& entry : fStuckPorts)
		consider(entry.second.retry_at);
	for (const auto& entry : fClients)
		if (!entry.second.greeted)
			consider(entry.second.accepted + kHelloTime);
	if (fClients.empty() && fOptions.idle_time >= 0)
		consider(idleSince + bigtime_t(fOptions.idle_time * 1e6));
	return due;
}

void MediaServer::DropSilentClients() {
	const bigtime_t now = system_time();
	std::vector<int> silent;
	for (const auto& entry : fClients)
		if (!entry.second.greeted && now - entry.second.accepted >= kHelloTime)
			silent.push_back(entry.first);
	for (int number : silent)
		Drop(number, "said no hello in time");
}

void MediaServer::Accept() {
	for (;;) {
		int fd =
		    accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
		if (fd < 0) {
			if (errno == EMFILE || errno == ENFILE) {
				// No descriptor left: the waiting connection is refused
				// rather than left to wake the poll again at once.
				RefuseOneConnection();
				continue;
			}
			if (errno == EINTR || errno == ECONNABORTED)
				continue;
			return;
		}
		if (fStarved) {
			fprintf(stderr, "velmor-media-server: descriptors free again\n");
			fStarved = false;
		}
		pid_t pid = 0;
		if (!link_peer_is_same_user(fd, &pid)) {
			fprintf(stderr, "velmor-media-server: refused a client of "
			                "another user\n");
			close(fd);
			continue;
		}
		client fresh;
		fresh.number = fNextClient++;
		fresh.fd = fd;
		fresh.pid = pid;
		fresh.accepted = system_time();
		process& owner = ProcessOf(fresh);
		if (int(fClients.size()) >= kMaxClients) {
			Allow(fresh, "connections of all processes", int32(fClients.size()),
			      kMaxClients, false);
			close(fd);
			if (owner.Descriptors() == 0 && owner.nodes == 0 &&
			    owner.records == 0)
				fProcesses.erase(pid);
			continue;
		}
		if (!Allow(fresh, "connections", owner.clients, kMaxClientsPerProcess,
		           true)) {
			close(fd);
			if (owner.Descriptors() == 0 && owner.nodes == 0 &&
			    owner.records == 0)
				fProcesses.erase(pid);
			continue;
		}
		owner.clients++;
		fClients.emplace(fresh.number, fresh);
	}
}

void MediaServer::RefuseOneConnection() {
	if (!fStarved) {
		fprintf(stderr, "velmor-media-server: out of descriptors; refusing "
		                "new connections until some are free\n");
		fStarved = true;
	}
	if (fSpare >= 0) {
		close(fSpare);
		fSpare = -1;
	}
	int fd = accept4(fListener, nullptr, nullptr, SOCK_CLOEXEC);
	if (fd >= 0)
		close(fd);
	fSpare = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

void MediaServer::Answer(client& to, const media_server::request& call,
                         media_server::reply& answer, int passFd) {
	answer.op = call.op;
	answer.serial = call.serial;
	// A client that does not take its answer at once is not reading: it
	// is dropped by the caller when its next request fails.
	if (link_send(to.fd, &answer, sizeof(answer), passFd) != B_OK)
		shutdown(to.fd, SHUT_RDWR);
}

bool MediaServer::Serve(client& from) {
	media_server::request call;
	int fd = -1;
	status_t status = link_receive(from.fd, &call, sizeof(call), &fd, 0);
	// A client passes no descriptors to the server.
	if (fd >= 0)
		close(fd);
	if (status == B_TIMED_OUT)
		return true;
	if (status != B_OK)
		return false;
	if (!from.greeted && call.op != media_server::kHello)
		return false;

	// Every operation comes in the one request record (the table of
	// operations says so, and is checked where it is made), which
	// link_receive took whole: it refuses a record of any other size
	// before a field of it is read.
	const operation* entry = OperationFor(call.op);
	media_server::reply answer = {};
	answer.status = B_OK;
	bool keep = true;
	int passFd = -1;
	if (entry == nullptr)
		answer.status = B_BAD_VALUE;
	else
		keep = (this->*entry->handle)(from, call, answer, &passFd);
	Answer(from, call, answer, passFd);
	return keep;
}
