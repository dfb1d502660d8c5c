// The media server's one thread: accepts clients, answers their requests,
// and cleans up after a client that hangs up or misbehaves.
//
// What a client may do is checked here, whatever it sends: it deletes only
// ports it made, registers a node only on a control port it made,
// unregisters and publishes only its own nodes, records only connections
// with an end at a port of its process and removes only those its process
// recorded, maps a group only when a buffer of it was sent to its process,
// and opens any live port but the server's own (a port id is given out by
// the registry and in messages, and every client is the same user). What
// each process holds is bounded (see Allow), over all its connections. A client that sends a record of the wrong size, or whose
// socket does not take an answer at once, is dropped and cleaned up after.
//
// The thread never waits on a client: answers go out on non-blocking
// sockets, and a message to a client's port that does not fit at once is
// queued and retried from the poll loop (see WriteToClient). The poll
// loop sleeps until a request comes or until the next thing it must do by
// itself (a retry, a hello deadline, the idle stop).
//
// Cleaning up after a client: every connection between one of its nodes
// and a node of another process is undone by telling the survivor, as the
// roster would (the producer's Disconnect or the consumer's Disconnected),
// then its nodes are unregistered and its ports marked deleted in their
// shared rings, so that every process's callers on them return at once.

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
#include <set>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "BufferGroup.h"
#include "KitProtocol.h"
#include "wire/PortRing.h"
#include "wire/ServerLink.h"
#include "wire/GroupArea.h"

namespace {

// What one process may hold, over all its connections, and the connections
// of all processes: each bound leaves room for others. Descriptors are
// bounded too: a process may take a quarter of those the server has
// (kDescriptorShare), and a few stay spare (kSpareDescriptors) for what
// passes through (a descriptor a client sends is received and closed).
constexpr int kMaxClients = 1024;
constexpr int32 kMaxClientsPerProcess = 16;
constexpr int32 kMaxPortsPerProcess = kMaxPorts / 4;
constexpr int32 kMaxNodesPerProcess = 1024;
constexpr int32 kMaxRecordsPerProcess = 4096;
constexpr int32 kMaxGroupsPerProcess = 1024;
// The buffers of all of a process's groups: the server reads their records
// (where each buffer went) when it counts or cleans up.
constexpr int32 kMaxBuffersPerProcess = 65536;
constexpr int32 kDescriptorShare = 4;
constexpr int32 kSpareDescriptors = 8;
// Buffer ids: blocks of kMaxBuffersPerGroup ids from kFirstBufferID up.
// A block given back waits until kQuarantinedBlocks others have been given
// back after it (or no fresh block is left) before it is handed out again:
// by then no process still names a buffer of the group it was.
constexpr media_buffer_id kFirstBufferID = 0x1000000;
constexpr int32 kBlockSize = BBufferGroup::kMaxBuffersPerGroup;
constexpr int32 kBlocks = int32((int64(INT32_MAX) + 1 - kFirstBufferID) /
                                kBlockSize);
constexpr size_t kQuarantinedBlocks = 65536;
// How often a process's refusals may be written to the log.
constexpr bigtime_t kRefusalLogInterval = 1000000;
// Node ids the server hands out start here, above the ids that a process
// gives its own time sources.
constexpr media_node_id kFirstNodeID = 0x100000;
// A port that was full is tried again after kFirstRetry, then after twice
// as long each time it still takes nothing, up to kLongestRetry; one that
// takes nothing for kStuckGiveUp is given up on (what it was owed is dropped,
// with a line on standard error), and at most kMostQueued messages wait for
// one port.
constexpr bigtime_t kFirstRetry = 2000;
constexpr bigtime_t kLongestRetry = 200000;
constexpr bigtime_t kStuckGiveUp = 10000000;
constexpr size_t kMostQueued = 4096;
// How long a new connection may take to say hello.
constexpr bigtime_t kHelloTime = 1000000;
constexpr int32 kOwnPortCapacity = 1;
// The largest group memory a client may ask for.
constexpr size_t kMaxGroupBytes = size_t(1) << 30;

// Neither a timeout nor a wait for another caller's claim: the server's
// writes never wait on a client.
wait_deadline no_wait() {
	wait_deadline deadline = make_deadline(B_RELATIVE_TIMEOUT, 0);
	deadline.no_claim_wait = true;
	return deadline;
}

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

template <size_t N>
void copy_terminated(char (&to)[N], const char* from, size_t fromSize) {
	size_t length = strnlen(from, std::min(fromSize, N - 1));
	memcpy(to, from, length);
	memset(to + length, 0, N - length);
}

} // namespace

MediaServer::MediaServer(const server_options& options)
    : fOptions(options), fPorts(new port[kMaxPorts]), fFreePorts(kMaxPorts),
      fNextNode(kFirstNodeID) {
	for (int32 i = 0; i < kMaxPorts; i++)
		fFreePorts[i] = i;
	// Index 0 is never handed out, so that no port id is a small number.
	fFreeHead = 1;
}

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
	fListener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
	mode_t oldMask = umask(0077);
	int bound = fListener < 0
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
	fLockFd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW,
	               0600);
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
			fprintf(stderr, "velmor-media-server: no client for %g s; "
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
		int fd = accept4(fListener, nullptr, nullptr,
		                 SOCK_CLOEXEC | SOCK_NONBLOCK);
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
			Allow(fresh, "connections of all processes",
			      int32(fClients.size()), kMaxClients, false);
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

bool MediaServer::Allow(const client& from, const char* what, int32 held,
                        int32 most, bool descriptor) {
	process& owner = ProcessOf(from);
	const char* refused = nullptr;
	int32 limit = 0;
	const int32 open = fBaseDescriptors + [this] {
		int32 total = 0;
		for (const auto& each : fProcesses)
			total += each.second.Descriptors();
		return total;
	}();
	const int32 share =
	    std::max<int32>((fDescriptorLimit - fBaseDescriptors) /
	                        kDescriptorShare,
	                    kMaxClientsPerProcess);
	if (held >= most) {
		refused = what;
		limit = most;
	} else if (descriptor && owner.Descriptors() >= share) {
		refused = "descriptors";
		limit = share;
	} else if (descriptor && open >= fDescriptorLimit - kSpareDescriptors) {
		refused = "descriptors of all processes";
		limit = fDescriptorLimit - kSpareDescriptors;
	}
	if (refused == nullptr)
		return true;
	const bigtime_t now = system_time();
	if (owner.refusal_logged < 0 ||
	    now - owner.refusal_logged >= kRefusalLogInterval) {
		owner.refusal_logged = now;
		fprintf(stderr,
		        "velmor-media-server: refused pid %d more %s: %d at most\n",
		        int(from.pid), refused, int(limit));
	}
	return false;
}

void MediaServer::GiveBack(pid_t pid, int32 process::*count) {
	auto found = fProcesses.find(pid);
	if (found == fProcesses.end())
		return;
	process& owner = found->second;
	if (owner.*count > 0)
		owner.*count -= 1;
	if (owner.Descriptors() == 0 && owner.nodes == 0 && owner.records == 0)
		fProcesses.erase(found);
}

bool MediaServer::NextBufferBlock(media_buffer_id* outFirst) {
	int32 block;
	if (!fFreeBlocks.empty() &&
	    (fFreeBlocks.size() >= kQuarantinedBlocks || fNextBlock >= kBlocks)) {
		block = fFreeBlocks.front();
		fFreeBlocks.pop_front();
	} else if (fNextBlock < kBlocks) {
		block = fNextBlock++;
	} else {
		return false;
	}
	*outFirst = kFirstBufferID + block * kBlockSize;
	return true;
}

void MediaServer::FreeBufferBlock(media_buffer_id first) {
	fFreeBlocks.push_back((first - kFirstBufferID) / kBlockSize);
}

media_node_id MediaServer::NextNodeID() {
	for (;;) {
		media_node_id id = fNextNode;
		fNextNode = fNextNode == INT32_MAX ? kFirstNodeID : fNextNode + 1;
		if (fNodes.count(id) == 0)
			return id;
	}
}

int32 MediaServer::NextGroupToken() {
	for (;;) {
		int32 token = fNextGroup;
		fNextGroup = fNextGroup == INT32_MAX ? 1 : fNextGroup + 1;
		if (fGroups.count(token) == 0)
			return token;
	}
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

MediaServer::port* MediaServer::PortFor(port_id id) {
	if (id <= 0)
		return nullptr;
	port& entry = fPorts[id & kPortIndexMask];
	return entry.id == id ? &entry : nullptr;
}

int MediaServer::OwnerOfPort(port_id id) {
	port* entry = PortFor(id);
	return entry != nullptr ? entry->owner : -1;
}

pid_t MediaServer::ProcessOfPort(port_id id) {
	port* entry = PortFor(id);
	return entry != nullptr ? entry->pid : -1;
}

status_t MediaServer::CreatePort(client& from, int32 capacity,
                                 const char* name, port_id* outID) {
	if (capacity < 1 || capacity > B_MAX_PORT_CAPACITY)
		return B_BAD_VALUE;
	// The server's own port (number 0) is counted for nobody.
	if (fPortCount >= kMaxPorts - 1 ||
	    (from.number != 0 &&
	     !Allow(from, "ports", ProcessOf(from).ports, kMaxPortsPerProcess,
	            true)))
		return B_NO_MORE_PORTS;
	const size_t bytes = PortRing::BytesFor(capacity);
	shared_area area;
	if (shared_area_create("velmor port", bytes, &area) != B_OK)
		return B_NO_MEMORY;
	int32 index = fFreePorts[fFreeHead % kMaxPorts];
	fFreeHead++;
	int32 generation = fGeneration[index] % kMaxPortGeneration + 1;
	fGeneration[index] = generation;
	port_id id = (generation << kPortIndexBits) | index;
	// The memfd is all zero: only the ring's header is written, and its
	// slots cost memory only once messages use them.
	PortRing::Format(area.address, capacity, id, name, true);

	port& entry = fPorts[index];
	entry.id = id;
	entry.owner = from.number;
	entry.pid = from.pid;
	entry.capacity = capacity;
	entry.area = area;
	fPortCount++;
	if (from.number != 0)
		ProcessOf(from).ports++;
	*outID = id;
	return B_OK;
}

void MediaServer::DeletePort(port_id id) {
	port* entry = PortFor(id);
	if (entry == nullptr)
		return;
	// A connection through a port its maker deleted (a node released while
	// still connected) is undone: a node of another program on its other end
	// is told, as it is when a program dies, so that a consumer learns that
	// its producer went away and a producer stops sending to a consumer that
	// is gone. Nodes of the maker's own program are not told, as within one
	// process.
	const int maker = entry->owner;
	for (size_t i = fConnections.size(); i-- > 0;) {
		if (fConnections[i].source.port == id ||
		    fConnections[i].destination.port == id) {
			Undo(fConnections[i], maker, false);
			RemoveConnection(i);
		}
	}
	PortRing ring;
	if (ring.Attach(entry->area.address, entry->area.size, true))
		ring.MarkDeleted();
	shared_area_release(&entry->area);
	// What it was still owed goes with it.
	fStuckPorts.erase(id);
	if (entry->owner != 0)
		GiveBack(entry->pid, &process::ports);
	int32 index = id & kPortIndexMask;
	entry->id = 0;
	entry->owner = 0;
	entry->pid = 0;
	// Back at the end of the free ring: used again after every other one.
	fFreePorts[(fFreeHead + kMaxPorts - 1 - fPortCount) % kMaxPorts] = index;
	fPortCount--;
}

void MediaServer::RemoveNode(media_node_id id) {
	auto found = fNodes.find(id);
	if (found == fNodes.end())
		return;
	const pid_t pid = found->second.pid;
	fNodes.erase(found);
	GiveBack(pid, &process::nodes);
}

void MediaServer::RemoveConnection(size_t index) {
	const pid_t pid = fConnections[index].pid;
	fConnections.erase(fConnections.begin() + ptrdiff_t(index));
	GiveBack(pid, &process::records);
}

void MediaServer::RemoveGroup(std::map<int32, group>::iterator found) {
	const pid_t pid = found->second.pid;
	if (auto owner = fProcesses.find(pid); owner != fProcesses.end())
		owner->second.buffers -= found->second.count;
	shared_area_release(&found->second.area);
	FreeBufferBlock(found->second.first_id);
	fGroups.erase(found);
	GiveBack(pid, &process::groups);
}

void MediaServer::Undo(const connection& gone, int deadClient,
                       bool processDied) {
	kit::connection_request request{};
	request.header.reply_port = fOwnPort;
	request.header.cookie =
	    processDied ? kit::kUndoProcessDiedCookie : kit::kUndoPortDeletedCookie;
	request.source = media_source(gone.source.port, gone.source.id);
	request.destination =
	    media_destination(gone.destination.port, gone.destination.id);
	auto tell = [&](port_id to, int32 code) {
		port* entry = PortFor(to);
		if (entry == nullptr || entry->owner == deadClient)
			return;
		WriteToClient(to, code, &request, sizeof(request));
	};
	tell(gone.source.port, kit::kProducerDisconnect);
	tell(gone.destination.port, kit::kConsumerDisconnected);
}

bool MediaServer::WriteToClient(port_id to, int32 code, const void* data,
                                size_t size) {
	port* entry = PortFor(to);
	if (entry == nullptr || size > B_PORT_MAX_MESSAGE_SIZE)
		return false;
	auto stuck = fStuckPorts.find(to);
	if (stuck == fStuckPorts.end()) {
		PortRing ring;
		if (!ring.Attach(entry->area.address, entry->area.size, true))
			return false;
		status_t status = ring.Write(code, data, size, no_wait());
		if (status == B_OK)
			return true;
		if (status != B_WOULD_BLOCK && status != B_TIMED_OUT)
			return false;
		// Full: the message waits in order with whatever else the port is
		// owed, and the port is not tried again per message, only from the
		// poll loop.
		const bigtime_t now = system_time();
		stuck_port fresh;
		fresh.retry_at = now + kFirstRetry;
		fresh.progress_at = now;
		fresh.backoff = kFirstRetry;
		stuck = fStuckPorts.emplace(to, std::move(fresh)).first;
	}
	if (stuck->second.queue.size() >= kMostQueued) {
		stuck->second.dropped++;
		return true;
	}
	queued_message message;
	message.code = code;
	message.data.assign(static_cast<const char*>(data), size);
	stuck->second.queue.push_back(std::move(message));
	return true;
}

void MediaServer::RetryStuckPorts() {
	const bigtime_t now = system_time();
	for (auto it = fStuckPorts.begin(); it != fStuckPorts.end();) {
		stuck_port& stuck = it->second;
		if (stuck.retry_at > now) {
			++it;
			continue;
		}
		port* entry = PortFor(it->first);
		PortRing ring;
		if (entry == nullptr ||
		    !ring.Attach(entry->area.address, entry->area.size, true)) {
			it = fStuckPorts.erase(it);
			continue;
		}
		bool took = false;
		status_t status = B_OK;
		while (!stuck.queue.empty()) {
			const queued_message& next = stuck.queue.front();
			status = ring.Write(next.code, next.data.data(), next.data.size(),
			                    no_wait());
			if (status != B_OK)
				break;
			stuck.queue.pop_front();
			took = true;
		}
		if (stuck.queue.empty() ||
		    (status != B_WOULD_BLOCK && status != B_TIMED_OUT)) {
			// All delivered, or the port refuses everyone now.
			if (stuck.dropped > 0)
				fprintf(stderr,
				        "velmor-media-server: port %d was owed more than %d "
				        "messages; dropped %d\n",
				        int(it->first), int(kMostQueued), int(stuck.dropped));
			it = fStuckPorts.erase(it);
			continue;
		}
		if (took) {
			stuck.progress_at = now;
			stuck.backoff = kFirstRetry;
		} else {
			stuck.backoff = std::min(stuck.backoff * 2, kLongestRetry);
		}
		if (now - stuck.progress_at >= kStuckGiveUp) {
			fprintf(stderr,
			        "velmor-media-server: port %d took nothing for %g s; "
			        "dropped %d messages owed to it\n",
			        int(it->first), double(kStuckGiveUp) / 1e6,
			        int(stuck.queue.size()) + int(stuck.dropped));
			it = fStuckPorts.erase(it);
			continue;
		}
		stuck.retry_at = now + stuck.backoff;
		++it;
	}
}

void MediaServer::ReturnBuffersOf(int deadClient) {
	for (auto& entry : fGroups) {
		group& each = entry.second;
		if (each.owner == deadClient)
			continue;
		auto* records =
		    static_cast<shared_buffer_record*>(each.area.address);
		for (int32 i = 0; i < each.count; i++) {
			// Where the buffer was sent, or where it arrived: either may
			// be a port of the dead client.
			for (std::atomic<int32>* where :
			     {&records[i].sent_to, &records[i].arrived_at}) {
				port_id at = where->load(std::memory_order_acquire);
				if (at <= 0 || OwnerOfPort(at) != deadClient)
					continue;
				where->store(0, std::memory_order_release);
				buffer_returned_message message;
				message.buffer = each.first_id + i;
				message.port = at;
				message.delivery =
				    records[i].delivery.load(std::memory_order_relaxed);
				message.reserved = 0;
				WriteToClient(each.return_port, kBufferReturnedCode, &message,
				              sizeof(message));
			}
		}
	}
}

int32 MediaServer::CountHeldBuffers() {
	int32 held = 0;
	for (auto& entry : fGroups) {
		auto* records =
		    static_cast<shared_buffer_record*>(entry.second.area.address);
		for (int32 i = 0; i < entry.second.count; i++)
			if (records[i].sent_to.load(std::memory_order_relaxed) > 0 ||
			    records[i].arrived_at.load(std::memory_order_relaxed) > 0)
				held++;
	}
	return held;
}

void MediaServer::Drop(int number, const char* why) {
	auto found = fClients.find(number);
	if (found == fClients.end())
		return;
	client gone = found->second;
	close(gone.fd);
	fClients.erase(found);
	GiveBack(gone.pid, &process::clients);

	// Its ports refuse every writer first, so that no buffer is sent to it
	// after the buffers it had are counted up below; the entries stay until
	// the end, so that its ports are still known as its own.
	for (int32 i = 0; i < kMaxPorts; i++) {
		port& each = fPorts[i];
		if (each.id == 0 || each.owner != number)
			continue;
		PortRing ring;
		if (ring.Attach(each.area.address, each.area.size, true))
			ring.MarkDeleted();
	}

	int32 connections = 0;
	for (size_t i = 0; i < fConnections.size();) {
		const connection each = fConnections[i];
		if (OwnerOfPort(each.source.port) == number ||
		    OwnerOfPort(each.destination.port) == number) {
			Undo(each, number, true);
			RemoveConnection(i);
			connections++;
		} else {
			i++;
		}
	}
	ReturnBuffersOf(number);
	int32 groups = 0;
	for (auto it = fGroups.begin(); it != fGroups.end();) {
		auto next = std::next(it);
		if (it->second.owner == number) {
			RemoveGroup(it);
			groups++;
		}
		it = next;
	}
	int32 nodes = 0;
	for (auto it = fNodes.begin(); it != fNodes.end();) {
		auto next = std::next(it);
		if (it->second.owner == number) {
			RemoveNode(it->first);
			nodes++;
		}
		it = next;
	}
	int32 ports = 0;
	for (int32 i = 0; i < kMaxPorts; i++) {
		if (fPorts[i].id != 0 && fPorts[i].owner == number) {
			DeletePort(fPorts[i].id);
			ports++;
		}
	}
	// A client that hangs up is the normal end; the rest are faults.
	if (!fOptions.verbose && strcmp(why, "hung up") == 0)
		return;
	fprintf(stderr,
	        "velmor-media-server: client %d (pid %d) %s; cleaned up %d nodes, "
	        "%d ports, %d connections, %d groups\n",
	        number, int(gone.pid), why, int(nodes), int(ports),
	        int(connections), int(groups));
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

	media_server::reply answer = {};
	answer.status = B_OK;
	switch (call.op) {
	case media_server::kHello:
		if (call.value[0] != int32(media_server::kProtocolVersion)) {
			answer.status = B_NOT_SUPPORTED;
			Answer(from, call, answer);
			return false;
		}
		from.greeted = true;
		answer.value[0] = from.number;
		if (fOptions.verbose)
			fprintf(stderr,
			        "velmor-media-server: client %d (pid %d) connected\n",
			        from.number, int(from.pid));
		break;

	case media_server::kCreatePort: {
		port_id id = 0;
		answer.status =
		    CreatePort(from, call.value[0], call.name, &id);
		if (answer.status == B_OK) {
			answer.value[0] = id;
			Answer(from, call, answer, PortFor(id)->area.fd);
			return true;
		}
		break;
	}

	case media_server::kOpenPort: {
		port* entry = PortFor(call.value[0]);
		// The server's own port is nobody's to write to.
		if (entry == nullptr || entry->id == fOwnPort) {
			answer.status = B_BAD_PORT_ID;
			break;
		}
		answer.value[0] = entry->capacity;
		Answer(from, call, answer, entry->area.fd);
		return true;
	}

	case media_server::kDeletePort:
		if (OwnerOfPort(call.value[0]) != from.number) {
			answer.status = B_BAD_PORT_ID;
			break;
		}
		DeletePort(call.value[0]);
		break;

	case media_server::kRegisterNode: {
		if (OwnerOfPort(call.value[0]) != from.number) {
			answer.status = B_NOT_ALLOWED;
			break;
		}
		if (!Allow(from, "nodes", ProcessOf(from).nodes, kMaxNodesPerProcess,
		           false)) {
			answer.status = B_MEDIA_TOO_MANY_NODES;
			break;
		}
		node entry;
		memset(&entry.record, 0, sizeof(entry.record));
		entry.record.node = NextNodeID();
		entry.record.port = call.value[0];
		entry.record.kinds = uint32(call.value[1]);
		entry.record.owner_pid = int32(from.pid);
		copy_terminated(entry.record.name, call.name, sizeof(call.name));
		entry.owner = from.number;
		entry.pid = from.pid;
		fNodes.emplace(entry.record.node, entry);
		ProcessOf(from).nodes++;
		answer.value[0] = entry.record.node;
		break;
	}

	case media_server::kUnregisterNode: {
		auto found = fNodes.find(call.value[0]);
		if (found == fNodes.end() || found->second.owner != from.number) {
			answer.status = B_MEDIA_BAD_NODE;
			break;
		}
		RemoveNode(call.value[0]);
		break;
	}

	case media_server::kFindNode: {
		auto found = fNodes.find(call.value[0]);
		if (found == fNodes.end())
			answer.status = B_MEDIA_BAD_NODE;
		else
			answer.node = found->second.record;
		break;
	}

	case media_server::kNextNode: {
		auto found = fNodes.upper_bound(call.value[0]);
		if (found == fNodes.end())
			answer.status = B_BAD_INDEX;
		else
			answer.node = found->second.record;
		break;
	}

	case media_server::kPublishNode: {
		auto found = fNodes.find(call.value[0]);
		char name[media_server::kNameLength];
		copy_terminated(name, call.name, sizeof(call.name));
		if (found == fNodes.end() || found->second.owner != from.number) {
			answer.status = B_MEDIA_BAD_NODE;
			break;
		}
		if (name[0] == '\0') {
			answer.status = B_BAD_VALUE;
			break;
		}
		bool taken = false;
		for (const auto& each : fNodes)
			taken = taken || strcmp(each.second.record.published, name) == 0;
		if (taken) {
			answer.status = B_NAME_IN_USE;
			break;
		}
		memcpy(found->second.record.published, name, sizeof(name));
		break;
	}

	case media_server::kFindPublished: {
		char name[media_server::kNameLength];
		copy_terminated(name, call.name, sizeof(call.name));
		answer.status = B_NAME_NOT_FOUND;
		for (const auto& each : fNodes) {
			if (name[0] != '\0' &&
			    strcmp(each.second.record.published, name) == 0) {
				answer.node = each.second.record;
				answer.status = B_OK;
				break;
			}
		}
		break;
	}

	case media_server::kConnected: {
		// One end must be a port of the caller's process: a process records
		// its own connections, never others'.
		if (PortFor(call.source.port) == nullptr ||
		    PortFor(call.destination.port) == nullptr) {
			answer.status = B_BAD_PORT_ID;
			break;
		}
		if (ProcessOfPort(call.source.port) != from.pid &&
		    ProcessOfPort(call.destination.port) != from.pid) {
			answer.status = B_NOT_ALLOWED;
			break;
		}
		const bool known = std::any_of(
		    fConnections.begin(), fConnections.end(),
		    [&call](const connection& each) {
			    return each.source.port == call.source.port &&
			           each.source.id == call.source.id &&
			           each.destination.port == call.destination.port &&
			           each.destination.id == call.destination.id;
		    });
		if (known) {
			answer.status = B_MEDIA_ALREADY_CONNECTED;
			break;
		}
		if (!Allow(from, "connection records", ProcessOf(from).records,
		           kMaxRecordsPerProcess, false)) {
			answer.status = B_NO_MEMORY;
			break;
		}
		fConnections.push_back(
		    {call.source, call.destination, from.number, from.pid});
		ProcessOf(from).records++;
		break;
	}

	case media_server::kDisconnected: {
		auto found = std::find_if(
		    fConnections.begin(), fConnections.end(),
		    [&call](const connection& each) {
			    return each.source.port == call.source.port &&
			           each.source.id == call.source.id &&
			           each.destination.port == call.destination.port &&
			           each.destination.id == call.destination.id;
		    });
		if (found == fConnections.end()) {
			answer.status = B_MEDIA_NOT_CONNECTED;
			break;
		}
		// Only the process that recorded it removes it.
		if (found->pid != from.pid) {
			answer.status = B_NOT_ALLOWED;
			break;
		}
		RemoveConnection(size_t(found - fConnections.begin()));
		break;
	}

	case media_server::kCounts:
		answer.count.clients = int32(fClients.size());
		answer.count.nodes = int32(fNodes.size());
		// The server's own port is not counted.
		answer.count.ports = fPortCount - 1;
		answer.count.connections = int32(fConnections.size());
		answer.count.groups = int32(fGroups.size());
		answer.count.held_buffers = CountHeldBuffers();
		break;

	case media_server::kCreateGroup: {
		const int32 count = call.value[0];
		const int32 size = call.value[1];
		size_t offset, stride, bytes;
		if (count < 1 || count > BBufferGroup::kMaxBuffersPerGroup ||
		    size <= 0 ||
		    !shared_group_layout(size_t(size), count, &offset, &stride,
		                         &bytes) ||
		    bytes > kMaxGroupBytes || OwnerOfPort(call.value[2]) != from.number) {
			answer.status = B_BAD_VALUE;
			break;
		}
		group made;
		if (!Allow(from, "groups", ProcessOf(from).groups,
		           kMaxGroupsPerProcess, true) ||
		    !Allow(from, "buffers", ProcessOf(from).buffers + count - 1,
		           kMaxBuffersPerProcess, false) ||
		    !NextBufferBlock(&made.first_id)) {
			answer.status = B_MEDIA_TOO_MANY_BUFFERS;
			break;
		}
		if (shared_area_create("velmor buffer group", bytes, &made.area) !=
		    B_OK) {
			FreeBufferBlock(made.first_id);
			answer.status = B_NO_MEMORY;
			break;
		}
		made.token = NextGroupToken();
		made.owner = from.number;
		made.pid = from.pid;
		made.count = count;
		made.buffer_size = size;
		made.return_port = call.value[2];
		fGroups.emplace(made.token, made);
		ProcessOf(from).groups++;
		ProcessOf(from).buffers += count;
		answer.value[0] = made.token;
		answer.value[1] = made.first_id;
		Answer(from, call, answer, made.area.fd);
		return true;
	}

	case media_server::kDeleteGroup: {
		auto found = fGroups.find(call.value[0]);
		if (found == fGroups.end() || found->second.owner != from.number) {
			answer.status = B_BAD_VALUE;
			break;
		}
		RemoveGroup(found);
		break;
	}

	case media_server::kFindBuffer: {
		const media_buffer_id id = call.value[0];
		answer.status = B_MEDIA_BAD_BUFFER;
		for (const auto& entry : fGroups) {
			const group& each = entry.second;
			if (id >= each.first_id && id - each.first_id < each.count) {
				// Only for a process that was sent the buffer (its record
				// names a port of the caller's as where it went or where it
				// is), or the group's maker.
				const auto* record = static_cast<shared_buffer_record*>(
				                         each.area.address) +
				                     (id - each.first_id);
				const port_id sent =
				    record->sent_to.load(std::memory_order_acquire);
				const port_id arrived =
				    record->arrived_at.load(std::memory_order_acquire);
				if (each.pid != from.pid && ProcessOfPort(sent) != from.pid &&
				    ProcessOfPort(arrived) != from.pid) {
					answer.status = B_NOT_ALLOWED;
					break;
				}
				answer.status = B_OK;
				answer.value[0] = each.token;
				answer.value[1] = each.first_id;
				answer.value[2] = each.count;
				answer.value[3] = each.return_port;
				answer.value[4] = each.buffer_size;
				Answer(from, call, answer, each.area.fd);
				return true;
			}
		}
		break;
	}

	default:
		answer.status = B_BAD_VALUE;
		break;
	}
	Answer(from, call, answer);
	return true;
}
