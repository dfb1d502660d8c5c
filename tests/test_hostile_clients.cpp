// The media server under clients that misbehave on purpose, speaking its
// protocol directly: each row of the table does one hostile thing, checks
// that the server stayed responsive and refused what it had to, and the
// fixture then checks that the server is back where it was before the row
// (its counts, its descriptors, its memory, and no processor time while
// idle). Each row has its own runtime folder and server.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ChildProcess.h"
#include "OS.h"
#include "PortRing.h"
#include "ServerConnection.h"
#include "SharedArea.h"
#include "TestSupport.h"

namespace {

constexpr bigtime_t kDeadline = 20000000;

// What /proc tells of the server process.
struct process_usage {
	int descriptors = 0;
	long rss_kb = 0;
	// User and system time, in clock ticks.
	long long ticks = 0;
};

process_usage usage_of(pid_t pid) {
	process_usage usage;
	const std::string root = "/proc/" + std::to_string(pid);
	std::error_code ignored;
	for (auto it = std::filesystem::directory_iterator(root + "/fd", ignored);
	     it != std::filesystem::directory_iterator(); ++it)
		usage.descriptors++;
	std::ifstream status(root + "/status");
	for (std::string line; std::getline(status, line);)
		if (line.rfind("VmRSS:", 0) == 0)
			usage.rss_kb = std::stol(line.substr(6));
	std::ifstream stat(root + "/stat");
	std::string all((std::istreambuf_iterator<char>(stat)),
	                std::istreambuf_iterator<char>());
	// The fields after the command's closing parenthesis; utime and stime
	// are the 14th and 15th of the line.
	std::istringstream fields(all.substr(all.rfind(')') + 2));
	std::string field;
	long long utime = 0, stime = 0;
	for (int i = 3; fields >> field; i++) {
		if (i == 14)
			utime = std::stoll(field);
		if (i == 15) {
			stime = std::stoll(field);
			break;
		}
	}
	usage.ticks = utime + stime;
	return usage;
}

// A port made by a client: its id, and its ring mapped in the test.
struct made_port {
	port_id id = 0;
	shared_area area;
	PortRing ring;
};

class HostileClientTest : public testing::Test {
public:
	void SetUp() override {
		fServer = std::make_unique<ChildProcess>(
		    "server", std::vector<std::string>{VELMOR_MEDIA_SERVER_PATH},
		    fDir.Path().string(), Environment());
		ASSERT_TRUE(fServer->Started());
		fWatcher = Connect();
		ASSERT_TRUE(fWatcher != nullptr);
		fBaseline = Counts();
		fBaseUsage = usage_of(fServer->Pid());
	}

	void TearDown() override {
		if (HasFailure() && fServer != nullptr)
			printf("server log:\n%s\n", fServer->Errors().c_str());
		for (made_port& port : fMadePorts)
			shared_area_release(&port.area);
		fMadePorts.clear();
		if (fWatcher != nullptr && !fWatcher->IsLost()) {
			// Every hostile client is gone: the server holds nothing of
			// theirs, and is as idle and as small as it was.
			media_server::counts now{};
			EXPECT_TRUE(wait_until([&] {
				now = Counts();
				return now.nodes == fBaseline.nodes &&
				       now.ports == fBaseline.ports &&
				       now.connections == fBaseline.connections &&
				       now.clients == fBaseline.clients &&
				       now.groups == fBaseline.groups &&
				       now.held_buffers == fBaseline.held_buffers;
			}));
			EXPECT_EQ(now.nodes, fBaseline.nodes);
			EXPECT_EQ(now.ports, fBaseline.ports);
			EXPECT_EQ(now.connections, fBaseline.connections);
			EXPECT_EQ(now.clients, fBaseline.clients);
			EXPECT_EQ(now.groups, fBaseline.groups);
			EXPECT_EQ(now.held_buffers, fBaseline.held_buffers);
			process_usage after;
			EXPECT_TRUE(wait_until([&] {
				after = usage_of(fServer->Pid());
				return after.descriptors == fBaseUsage.descriptors;
			}));
			EXPECT_EQ(after.descriptors, fBaseUsage.descriptors);
			// What the allocator keeps of freed records, not what was used.
			EXPECT_LT(after.rss_kb, fBaseUsage.rss_kb + 8192);
			// Idle, the server sleeps: a few ticks at most over half a
			// second (the clock's tick is 10 ms).
			snooze(500000);
			const process_usage idle = usage_of(fServer->Pid());
			EXPECT_LE(idle.ticks - after.ticks, 2);
		}
		fWatcher.reset();
		if (fServer != nullptr) {
			fServer->Signal(SIGTERM);
			EXPECT_TRUE(fServer->ExitedCleanly(kDeadline)) << fServer->Errors();
		}
	}

	std::vector<std::string> Environment() const {
		return {"XDG_RUNTIME_DIR=" + fDir.Path().string()};
	}

	std::string SocketPath() const {
		return media_server_socket_path(fDir.Path().string());
	}

	// A connection of a client of the test program's own, greeted.
	std::unique_ptr<ServerConnection> Connect() {
		std::unique_ptr<ServerConnection> connection;
		wait_until([&] {
			connection = std::make_unique<ServerConnection>();
			return connection->ConnectTo(fDir.Path().string()) == B_OK;
		});
		return connection;
	}

	media_server::counts Counts() {
		media_server::request call = {};
		call.op = media_server::kCounts;
		media_server::reply answer = {};
		EXPECT_EQ(fWatcher->Call(call, &answer), B_OK);
		return answer.count;
	}

	// How long a call of the watcher takes to be answered, µs.
	bigtime_t CountsTime() {
		const bigtime_t start = system_time();
		Counts();
		return system_time() - start;
	}

	// Makes a port of `capacity` slots for `owner`, mapped here too.
	made_port* MakePort(ServerConnection& owner, int32 capacity) {
		media_server::request call = {};
		call.op = media_server::kCreatePort;
		call.value[0] = capacity;
		media_server::reply answer = {};
		int fd = -1;
		if (owner.Call(call, &answer, &fd) != B_OK)
			return nullptr;
		made_port port;
		port.id = answer.value[0];
		if (shared_area_map(fd, PortRing::BytesFor(capacity), &port.area) !=
		        B_OK ||
		    !port.ring.Attach(port.area.address, port.area.size, true)) {
			close(fd);
			return nullptr;
		}
		fMadePorts.push_back(port);
		return &fMadePorts.back();
	}

	TempDir fDir;
	std::unique_ptr<ChildProcess> fServer;
	std::unique_ptr<ServerConnection> fWatcher;
	media_server::counts fBaseline{};
	process_usage fBaseUsage;
	std::deque<made_port> fMadePorts;
};

status_t call_op(ServerConnection& client, uint32 op, int32 value = 0,
                 media_server::endpoint source = {},
                 media_server::endpoint destination = {},
                 media_server::reply* outAnswer = nullptr) {
	media_server::request call = {};
	call.op = op;
	call.value[0] = value;
	call.source = source;
	call.destination = destination;
	media_server::reply answer = {};
	int fd = -1;
	status_t status = client.Call(call, &answer, &fd);
	if (fd >= 0)
		close(fd);
	if (outAnswer != nullptr)
		*outAnswer = answer;
	return status;
}

// A client records connections from a port of its own to `stuck` ports of
// another client, each of them full, and hangs up: the server owes each of
// them a disconnection, and must answer others meanwhile.
void hang_up_on_stuck_ports(HostileClientTest& test, int stuck) {
	std::unique_ptr<ServerConnection> victim = test.Connect();
	std::unique_ptr<ServerConnection> hog = test.Connect();
	made_port* own = test.MakePort(*hog, 4);
	ASSERT_NE(own, nullptr);
	for (int i = 0; i < stuck; i++) {
		made_port* full = test.MakePort(*victim, 1);
		ASSERT_NE(full, nullptr);
		const int32 message = 0;
		ASSERT_EQ(full->ring.Write(1, &message, sizeof(message),
		                           make_deadline(B_RELATIVE_TIMEOUT, 0)),
		          B_OK);
		ASSERT_EQ(call_op(*hog, media_server::kConnected, 0, {own->id, 1},
		                  {full->id, i}),
		          B_OK);
	}
	hog.reset();
	bigtime_t slowest = 0;
	for (int i = 0; i < 20; i++)
		slowest = std::max(slowest, test.CountsTime());
	EXPECT_LT(slowest, 200000) << "a call took " << slowest << " µs";
	// The hog's connections are gone, and nothing of it stays.
	EXPECT_TRUE(wait_until(
	    [&] { return test.Counts().connections == test.fBaseline.connections; }));
}

struct hostile_case {
	const char* name;
	std::function<void(HostileClientTest&)> run;
};

void PrintTo(const hostile_case& each, std::ostream* out) {
	*out << each.name;
}

const hostile_case kCases[] = {
    {"HangingUpOn5StuckPortsFreezesNobody",
     [](HostileClientTest& test) { hang_up_on_stuck_ports(test, 5); }},
    {"HangingUpOn50StuckPortsFreezesNobody",
     [](HostileClientTest& test) { hang_up_on_stuck_ports(test, 50); }},
    {"TheServersOwnPortIsRefused",
     [](HostileClientTest& test) {
	     // The server's own port is the reply port of the disconnections it
	     // sends; a client that was sent one learns its id.
	     std::unique_ptr<ServerConnection> victim = test.Connect();
	     std::unique_ptr<ServerConnection> hog = test.Connect();
	     made_port* consumer = test.MakePort(*victim, 8);
	     made_port* own = test.MakePort(*hog, 4);
	     ASSERT_TRUE(consumer != nullptr && own != nullptr);
	     ASSERT_EQ(call_op(*hog, media_server::kConnected, 0, {own->id, 1},
	                       {consumer->id, 1}),
	               B_OK);
	     hog.reset();
	     int32 code = 0;
	     char message[B_PORT_MAX_MESSAGE_SIZE];
	     ASSERT_GE(consumer->ring.Read(&code, message, sizeof(message),
	                                   make_deadline(B_RELATIVE_TIMEOUT,
	                                                 kDeadline)),
	               0);
	     port_id replyPort = 0;
	     memcpy(&replyPort, message, sizeof(replyPort));
	     ASSERT_GT(replyPort, 0);
	     EXPECT_EQ(call_op(*victim, media_server::kOpenPort, replyPort),
	               B_BAD_PORT_ID);
     }},
    {"AClientWhoseCallTimedOutCallsAgain",
     [](HostileClientTest& test) {
	     std::unique_ptr<ServerConnection> client = test.Connect();
	     ServerConnection::SetCallTimeout(200000);
	     test.fServer->Signal(SIGSTOP);
	     const status_t late = call_op(*client, media_server::kCounts);
	     test.fServer->Signal(SIGCONT);
	     ServerConnection::SetCallTimeout(5000000);
	     EXPECT_EQ(late, B_TIMED_OUT);
	     // The late answer is told apart from the next one.
	     EXPECT_EQ(call_op(*client, media_server::kCounts), B_OK);
	     EXPECT_FALSE(client->IsLost());
     }},
};

class HostileClient : public HostileClientTest,
                      public testing::WithParamInterface<hostile_case> {};

TEST_P(HostileClient, LeavesTheServerServingOthersAndAsItWas) {
	GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileClient, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<hostile_case>& info) {
	    return std::string(info.param.name);
    });

} // namespace
