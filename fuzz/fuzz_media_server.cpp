// libFuzzer target: hostile clients of the media server. A server runs on a
// thread of this process, with a well-behaved client beside it (the
// victim) that owns a port and a node. Each input drives up to three more
// clients that send arbitrary records, ids and descriptors to the server,
// hang up and come back, open the victim's port and scribble over its
// shared ring or any buffer group it made or was handed. Afterwards the
// server must still answer, the victim must still read its port without
// reaching outside it, and once the hostile clients are gone the server
// must hold nothing of theirs: its counts (nodes, ports, connections,
// groups) and this process's open descriptors are back where they were.
//
// An input is a list of operations, each an operation byte and its bytes.
// Records are mostly of the right size with a known request, and ids in
// them are mostly mapped onto ports and nodes that exist.
//
// Threads: libFuzzer's thread plays the clients; the server has its own.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "MediaServer.h"
#include "wire/PortRing.h"
#include "transport/ServerConnection.h"
#include "wire/SharedArea.h"

namespace {

constexpr int kClients = 3;
constexpr int32 kMaxOperations = 48;
constexpr bigtime_t kCleanupDeadline = 10000000;

[[noreturn]] void fail(const char* what) {
	fprintf(stderr, "fuzz_media_server: %s\n", what);
	fflush(stderr);
	abort();
}

struct reader {
	const uint8_t* data;
	size_t size;
	size_t at = 0;
	bool More() const { return at < size; }
	uint8_t Byte() { return at < size ? data[at++] : 0; }
	int32 Int() {
		int32 value = 0;
		for (int i = 0; i < 4; i++)
			value = (value << 8) | Byte();
		return value;
	}
};

// The descriptors of the kinds the server makes and is passed (sockets and
// memfds); libFuzzer's own pipes and files come and go.
int count_open_fds() {
	int count = 0;
	for (int fd = 0; fd < 4096; fd++) {
		char link[64], target[256];
		snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
		ssize_t length = readlink(link, target, sizeof(target) - 1);
		if (length <= 0)
			continue;
		target[length] = '\0';
		if (strncmp(target, "socket:", 7) == 0 ||
		    strncmp(target, "/memfd:", 7) == 0)
			count++;
	}
	return count;
}

struct world {
	std::string dir;
	ServerConnection victim;
	port_id victimPort = 0;
	int32 victimNode = 0;
	PortRing victimRing;
	shared_area victimArea;
	media_server::counts baseline{};
	int baselineFds = 0;
};

world* sWorld = nullptr;

int connect_raw(const std::string& dir) {
	int fd = -1;
	link_connect(media_server_socket_path(dir), &fd);
	return fd;
}

media_server::counts counts() {
	media_server::request call = {};
	call.op = media_server::kCounts;
	media_server::reply answer = {};
	if (sWorld->victim.Call(call, &answer) != B_OK)
		fail("the server stopped answering");
	return answer.count;
}

// The victim's port and node, made afresh for every input so that whatever
// a hostile client recorded about them goes with them.
void make_victim() {
	world& w = *sWorld;
	media_server::request call = {};
	call.op = media_server::kCreatePort;
	call.value[0] = 8;
	media_server::reply answer = {};
	int fd = -1;
	if (w.victim.Call(call, &answer, &fd) != B_OK)
		fail("the victim got no port");
	w.victimPort = answer.value[0];
	if (shared_area_map(fd, PortRing::BytesFor(8), &w.victimArea) != B_OK)
		fail("the victim's ring did not map");
	w.victimRing = PortRing();
	w.victimRing.Attach(w.victimArea.address, w.victimArea.size, true);
	call = {};
	call.op = media_server::kRegisterNode;
	call.value[0] = w.victimPort;
	if (w.victim.Call(call, &answer) != B_OK)
		fail("the victim got no node");
	w.victimNode = answer.value[0];
}

void drop_victim() {
	world& w = *sWorld;
	media_server::request call = {};
	call.op = media_server::kUnregisterNode;
	call.value[0] = w.victimNode;
	media_server::reply answer = {};
	w.victim.Call(call, &answer);
	call = {};
	call.op = media_server::kDeletePort;
	call.value[0] = w.victimPort;
	w.victim.Call(call, &answer);
	shared_area_release(&w.victimArea);
}

// A descriptor to pass: a memfd sealed or not, a pipe end, /dev/null.
int make_fd(uint8_t kind) {
	switch (kind % 4) {
	case 0: {
		shared_area area;
		if (shared_area_create("fuzz", 4096, &area) != B_OK)
			return -1;
		munmap(area.address, area.size);
		return area.fd;
	}
	case 1:
		return memfd_create("fuzz unsealed", MFD_CLOEXEC);
	case 2: {
		int ends[2];
		if (pipe2(ends, O_CLOEXEC) != 0)
			return -1;
		close(ends[1]);
		return ends[0];
	}
	default:
		return open("/dev/null", O_RDONLY | O_CLOEXEC);
	}
}

int32 pick_id(reader& in, const std::vector<int32>& known) {
	uint8_t how = in.Byte();
	if (how < 200 && !known.empty())
		return known[how % known.size()];
	return in.Int();
}

void run(reader& in) {
	world& w = *sWorld;
	int clients[kClients];
	for (int& fd : clients)
		fd = connect_raw(w.dir);
	std::vector<int32> known = {w.victimPort, w.victimNode, 0, -1};
	std::vector<shared_area> mapped;

	for (int32 op = 0; op < kMaxOperations && in.More(); op++) {
		uint8_t what = in.Byte();
		int& fd = clients[in.Byte() % kClients];
		switch (what % 6) {
		case 0:
		case 1: {
			media_server::request call = {};
			call.op = uint32(in.Byte() % 18);
			call.serial = in.Byte();
			for (int32& value : call.value)
				value = pick_id(in, known);
			call.source = {pick_id(in, known), in.Byte()};
			call.destination = {pick_id(in, known), in.Byte()};
			for (size_t i = 0; i < 8; i++)
				call.name[i] = char(in.Byte());
			uint8_t shape = in.Byte();
			size_t size = shape < 230 ? sizeof(call) : shape % sizeof(call);
			int pass = what % 6 == 1 ? make_fd(in.Byte()) : -1;
			if (fd >= 0)
				link_send(fd, &call, size, pass);
			if (pass >= 0)
				close(pass);
			break;
		}
		case 2: {
			// Takes the answers that came; maps a ring it was handed.
			media_server::reply answer;
			int passed = -1;
			while (fd >= 0 && link_receive(fd, &answer, sizeof(answer), &passed,
			                               0) == B_OK) {
				if (answer.status == B_OK && answer.value[0] > 0)
					known.push_back(answer.value[0]);
				if (passed >= 0) {
					shared_area area;
					if (shared_area_map(passed, PortRing::BytesFor(1), &area) ==
					    B_OK)
						mapped.push_back(area);
					else
						close(passed);
				}
			}
			break;
		}
		case 3:
			if (fd >= 0)
				close(fd);
			fd = connect_raw(w.dir);
			break;
		case 4: {
			// Scribbles over the victim's ring, or one it mapped.
			shared_area* area = &w.victimArea;
			if (!mapped.empty() && in.Byte() % 2 == 0)
				area = &mapped[in.Byte() % mapped.size()];
			size_t offset = size_t(uint16_t(in.Int())) % area->size;
			size_t count =
			    std::min<size_t>(in.Byte() % 16, area->size - offset);
			for (size_t i = 0; i < count; i++)
				static_cast<uint8_t*>(area->address)[offset + i] = in.Byte();
			break;
		}
		default: {
			alignas(8) char buffer[B_PORT_MAX_MESSAGE_SIZE];
			int32 code;
			const wait_deadline now = make_deadline(B_RELATIVE_TIMEOUT, 0);
			ssize_t size =
			    w.victimRing.Read(&code, buffer, sizeof(buffer), now);
			if (size > ssize_t(B_PORT_MAX_MESSAGE_SIZE))
				fail("the victim read more than a message holds");
			w.victimRing.Write(1, buffer, 8, now);
			break;
		}
		}
	}

	for (int fd : clients)
		if (fd >= 0)
			close(fd);
	for (shared_area& area : mapped)
		shared_area_release(&area);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	char pattern[] = "/tmp/velmor-fuzz-server-XXXXXX";
	if (mkdtemp(pattern) == nullptr)
		fail("no runtime folder");
	sWorld = new world;
	sWorld->dir = pattern;
	server_options options;
	options.dir = sWorld->dir;
	MediaServer* server = new MediaServer(options);
	if (server->Start() != B_OK)
		fail("the server did not start");
	std::thread([server] { server->Run(); }).detach();
	if (sWorld->victim.ConnectTo(sWorld->dir) != B_OK)
		fail("the victim did not connect");
	sWorld->baseline = counts();
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	world& w = *sWorld;
	// Taken at the first input: libFuzzer rearranges its own descriptors
	// after LLVMFuzzerInitialize.
	if (w.baselineFds == 0)
		w.baselineFds = count_open_fds();
	make_victim();
	reader in{data, size};
	run(in);
	drop_victim();

	// The hostile clients are gone: so must be all that they made.
	const bigtime_t deadline = system_time() + kCleanupDeadline;
	for (;;) {
		media_server::counts now = counts();
		if (now.clients == w.baseline.clients &&
		    now.nodes == w.baseline.nodes && now.ports == w.baseline.ports &&
		    now.connections == w.baseline.connections &&
		    now.groups == w.baseline.groups &&
		    count_open_fds() == w.baselineFds)
			break;
		if (system_time() >= deadline) {
			fprintf(stderr,
			        "clients %d/%d nodes %d/%d ports %d/%d connections %d/%d "
			        "groups %d/%d fds %d/%d\n",
			        now.clients, w.baseline.clients, now.nodes,
			        w.baseline.nodes, now.ports, w.baseline.ports,
			        now.connections, w.baseline.connections, now.groups,
			        w.baseline.groups, count_open_fds(), w.baselineFds);
			for (int fd = 0; fd < 1024; fd++) {
				char link[64], target[256];
				snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
				ssize_t length = readlink(link, target, sizeof(target) - 1);
				if (length > 0)
					fprintf(stderr, "fd %d: %.*s\n", fd, int(length), target);
			}
			fail("the server kept what hostile clients left behind");
		}
		snooze(1000);
	}
	return 0;
}
