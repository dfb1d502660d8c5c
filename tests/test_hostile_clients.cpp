// The media server under clients that misbehave on purpose, speaking its
// protocol directly: each row of the table does one hostile thing, checks
// that the server stayed responsive and refused what it had to, and the
// fixture then checks that the server is back where it was before the row
// (its counts, its descriptors, its memory, and no processor time while
// idle). Each row has its own runtime folder and server.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "BufferGroup.h"
#include "ChildProcess.h"
#include "OS.h"
#include "wire/PortRing.h"
#include "transport/PortTable.h"
#include "transport/ServerConnection.h"
#include "ServerCounts.h"
#include "wire/SharedArea.h"
#include "TestSupport.h"

namespace {

constexpr bigtime_t kDeadline = 20000000;
// Group cycles past the 520,192 after which ids that were never used again
// ran out. The sanitizer builds, many times slower at making memfds, run a
// tenth of them: they look for memory and thread faults, which the normal
// build's run of the whole id range does not need.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr long kRssMarginKb = 1024 * 1024;
constexpr int kGroupCycles = 60000;
#else
constexpr long kRssMarginKb = 8192;
constexpr int kGroupCycles = 600000;
#endif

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
	// The server's descriptor limit, for a test that sets one before SetUp.
	int fDescriptorLimit = 0;

	void SetUp() override {
		std::vector<std::string> argv = {VELMOR_MEDIA_SERVER_PATH};
		if (fDescriptorLimit > 0)
			argv = {"/bin/sh", "-c",
			        "ulimit -n " + std::to_string(fDescriptorLimit) +
			            " && exec " VELMOR_MEDIA_SERVER_PATH};
		fServer = std::make_unique<ChildProcess>("server", argv,
		                                         fDir.Path().string(),
		                                         Environment());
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
			expect_counts_back([&] { return Counts(); }, fBaseline);
			process_usage after;
			EXPECT_TRUE(wait_until([&] {
				after = usage_of(fServer->Pid());
				return after.descriptors == fBaseUsage.descriptors;
			}));
			EXPECT_EQ(after.descriptors, fBaseUsage.descriptors);
			// What the allocator keeps of freed records, not what was used;
			// the address sanitizer keeps freed memory aside on purpose.
			EXPECT_LT(after.rss_kb, fBaseUsage.rss_kb + kRssMarginKb);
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

// A child process of the test that runs `work` and then waits to be
// killed, so that the server sees a process of its own (what `work` keeps
// it must not free); Ready() waits for `work` and tells what it returned.
// Killed and reaped when the object goes.
class ForkedClient {
public:
	explicit ForkedClient(const std::function<bool()>& work) {
		int ends[2];
		if (pipe(ends) != 0)
			return;
		fPid = fork();
		if (fPid == 0) {
			close(ends[0]);
			const char done = work() ? 1 : 0;
			(void)!write(ends[1], &done, 1);
			for (;;)
				pause();
		}
		close(ends[1]);
		fReady = ends[0];
	}
	~ForkedClient() {
		if (fPid > 0) {
			kill(fPid, SIGKILL);
			waitpid(fPid, nullptr, 0);
		}
		if (fReady >= 0)
			close(fReady);
	}
	bool Ready() {
		char done = 0;
		return fReady >= 0 && read(fReady, &done, 1) == 1 && done == 1;
	}

private:
	pid_t fPid = -1;
	int fReady = -1;
};

// Makes ports for `client` until the server refuses one; how many it made.
int make_ports_until_refused(ServerConnection& client, int most) {
	int made = 0;
	for (; made < most; made++) {
		media_server::request call = {};
		call.op = media_server::kCreatePort;
		call.value[0] = 4;
		media_server::reply answer = {};
		int fd = -1;
		if (client.Call(call, &answer, &fd) != B_OK)
			break;
		close(fd);
	}
	return made;
}

// A new process asks the server for a port and a node, as a program that
// comes along later would; true when both were given.
bool a_new_process_is_served(HostileClientTest& test) {
	ForkedClient late([&test] {
		auto* client = new ServerConnection;
		if (client->ConnectTo(test.fDir.Path().string()) != B_OK)
			return false;
		media_server::request call = {};
		call.op = media_server::kCreatePort;
		call.value[0] = 4;
		media_server::reply answer = {};
		int fd = -1;
		if (client->Call(call, &answer, &fd) != B_OK)
			return false;
		call = {};
		call.op = media_server::kRegisterNode;
		call.value[0] = answer.value[0];
		return client->Call(call, &answer) == B_OK;
	});
	return late.Ready();
}

struct hostile_case {
	const char* name;
	std::function<void(HostileClientTest&)> run;
	// The server runs with this descriptor limit (0: as the test does).
	int descriptor_limit = 0;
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
    {"ThreeHundredSilentConnectionsLeaveANewProcessServed",
     [](HostileClientTest& test) {
	     std::vector<int> silent;
	     for (int i = 0; i < 300; i++) {
		     int fd = -1;
		     if (link_connect(test.SocketPath(), &fd) == B_OK)
			     silent.push_back(fd);
	     }
	     EXPECT_TRUE(a_new_process_is_served(test));
	     // Past the hello deadline the server has let every one go.
	     EXPECT_TRUE(wait_until([&] {
		     return test.Counts().clients == test.fBaseline.clients;
	     }));
	     for (int fd : silent)
		     close(fd);
     }},
    {"FourGreedyConnectionsOfOneProcessLeaveANewProcessServed",
     [](HostileClientTest& test) {
	     std::vector<std::unique_ptr<ServerConnection>> greedy;
	     int made = 0;
	     for (int i = 0; i < 4; i++) {
		     greedy.push_back(test.Connect());
		     made += make_ports_until_refused(*greedy.back(), kMaxPorts);
	     }
	     EXPECT_LE(made, kMaxPorts / 4);
	     EXPECT_GT(made, 0);
	     EXPECT_TRUE(a_new_process_is_served(test));
     }},
    {"ADescriptorStarvedServerRefusesOthersWithoutSpinning",
     [](HostileClientTest& test) {
	     // Processes that each take all the descriptors they may have.
	     std::vector<std::unique_ptr<ForkedClient>> hogs;
	     for (int i = 0; i < 6; i++) {
		     hogs.push_back(std::make_unique<ForkedClient>([&test] {
			     // Kept until the process is killed.
			     for (int c = 0; c < 16; c++) {
				     auto* client = new ServerConnection;
				     if (client->ConnectTo(test.fDir.Path().string()) != B_OK)
					     break;
				     make_ports_until_refused(*client, 256);
			     }
			     return true;
		     }));
		     ASSERT_TRUE(hogs.back()->Ready());
	     }
	     // More connections come than the server has descriptors for.
	     std::vector<int> knocking;
	     for (int i = 0; i < 50; i++) {
		     int fd = -1;
		     if (link_connect(test.SocketPath(), &fd) == B_OK)
			     knocking.push_back(fd);
	     }
	     const process_usage before = usage_of(test.fServer->Pid());
	     // The server answers those it serves...
	     bigtime_t slowest = 0;
	     for (int i = 0; i < 20; i++)
		     slowest = std::max(slowest, test.CountsTime());
	     EXPECT_LT(slowest, 200000);
	     snooze(1000000);
	     const process_usage after = usage_of(test.fServer->Pid());
	     // ... and uses under a tenth of a processor meanwhile (ticks of
	     // 10 ms over a second).
	     EXPECT_LT(after.ticks - before.ticks, 10);
	     for (int fd : knocking)
		     close(fd);
	     hogs.clear();
     },
     256},
    {"GroupCyclesPastWhereIdsRanOutLeaveTheServerAbleToMakeGroups",
     [](HostileClientTest& test) {
	     std::unique_ptr<ServerConnection> client = test.Connect();
	     made_port* returns = test.MakePort(*client, 4);
	     ASSERT_NE(returns, nullptr);
	     // Each cycle makes and deletes a group of the most buffers a group
	     // may have (see kGroupCycles).
	     const media_server::request make = [&] {
		     media_server::request call = {};
		     call.op = media_server::kCreateGroup;
		     call.value[0] = BBufferGroup::kMaxBuffersPerGroup;
		     call.value[1] = 64;
		     call.value[2] = returns->id;
		     return call;
	     }();
	     for (int cycle = 0; cycle < kGroupCycles; cycle++) {
		     media_server::request call = make;
		     media_server::reply answer = {};
		     int fd = -1;
		     ASSERT_EQ(client->Call(call, &answer, &fd), B_OK)
		         << "cycle " << cycle;
		     close(fd);
		     ASSERT_EQ(call_op(*client, media_server::kDeleteGroup,
		                       answer.value[0]),
		               B_OK);
	     }
	     media_server::request call = make;
	     media_server::reply answer = {};
	     int fd = -1;
	     EXPECT_EQ(client->Call(call, &answer, &fd), B_OK);
	     close(fd);
     }},
    {"ForgedConnectionRecordsAreRefused",
     [](HostileClientTest& test) {
	     std::unique_ptr<ServerConnection> producer = test.Connect();
	     made_port* source = test.MakePort(*producer, 4);
	     made_port* destination = test.MakePort(*producer, 4);
	     ASSERT_TRUE(source != nullptr && destination != nullptr);
	     ASSERT_EQ(call_op(*producer, media_server::kConnected, 0,
	                       {source->id, 1}, {destination->id, 1}),
	               B_OK);
	     ASSERT_EQ(test.Counts().connections, test.fBaseline.connections + 1);
	     // Another process may neither record a connection between ports
	     // that are not its own nor remove one it did not record.
	     const port_id from = source->id;
	     const port_id to = destination->id;
	     ForkedClient forger([&test, from, to] {
		     auto* hostile = new ServerConnection;
		     if (hostile->ConnectTo(test.fDir.Path().string()) != B_OK)
			     return false;
		     const status_t record = call_op(*hostile, media_server::kConnected,
		                                     0, {from, 2}, {to, 2});
		     const status_t remove = call_op(
		         *hostile, media_server::kDisconnected, 0, {from, 1}, {to, 1});
		     return record == B_NOT_ALLOWED && remove == B_NOT_ALLOWED;
	     });
	     EXPECT_TRUE(forger.Ready());
	     EXPECT_EQ(test.Counts().connections, test.fBaseline.connections + 1);
	     // The same connection twice is one record.
	     EXPECT_EQ(call_op(*producer, media_server::kConnected, 0,
	                       {source->id, 1}, {destination->id, 1}),
	               B_MEDIA_ALREADY_CONNECTED);
	     EXPECT_EQ(call_op(*producer, media_server::kDisconnected, 0,
	                       {source->id, 1}, {destination->id, 1}),
	               B_OK);
     }},
    {"TenThousandRecordsAndPortDeletionsGiveEveryCountBack",
     [](HostileClientTest& test) {
	     std::unique_ptr<ServerConnection> client = test.Connect();
	     made_port* other = test.MakePort(*client, 4);
	     ASSERT_NE(other, nullptr);
	     for (int i = 0; i < 10000; i++) {
		     media_server::request call = {};
		     call.op = media_server::kCreatePort;
		     call.value[0] = 1;
		     media_server::reply answer = {};
		     int fd = -1;
		     ASSERT_EQ(client->Call(call, &answer, &fd), B_OK);
		     close(fd);
		     const port_id port = answer.value[0];
		     ASSERT_EQ(call_op(*client, media_server::kConnected, 0,
		                       {port, i}, {other->id, i}),
		               B_OK)
		         << "record " << i;
		     ASSERT_EQ(call_op(*client, media_server::kDeletePort, port), B_OK);
	     }
	     EXPECT_EQ(test.Counts().connections, test.fBaseline.connections);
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
                      public testing::WithParamInterface<hostile_case> {
	void SetUp() override {
		fDescriptorLimit = GetParam().descriptor_limit;
		HostileClientTest::SetUp();
	}
};

TEST_P(HostileClient, LeavesTheServerServingOthersAndAsItWas) {
	GetParam().run(*this);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileClient, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<hostile_case>& each) {
	    return std::string(each.param.name);
    });

// Whoever is handed an area (a client by the server, the server by nobody)
// maps it only when it is a memfd sealed against shrinking and as long as
// asked: a mapping of a file that shrinks afterwards faults on the pages
// that went.
TEST(HandedArea, IsMappedOnlyWhenSealedAgainstShrinkingAndLongEnough) {
	struct handed {
		const char* name;
		unsigned seals;
		off_t length;
		status_t expected;
	};
	constexpr size_t kAsked = 8192;
	const handed cases[] = {
	    {"not sealed", 0, kAsked, B_BAD_VALUE},
	    {"sealed against growing only", F_SEAL_GROW, kAsked, B_BAD_VALUE},
	    {"sealed against writes only", F_SEAL_FUTURE_WRITE, kAsked,
	     B_BAD_VALUE},
	    {"sealed but shorter than asked", F_SEAL_SHRINK | F_SEAL_GROW,
	     kAsked / 2, B_BAD_VALUE},
	    {"sealed against shrinking", F_SEAL_SHRINK, kAsked, B_OK},
	};
	for (const handed& each : cases) {
		SCOPED_TRACE(each.name);
		int fd = memfd_create("handed", MFD_CLOEXEC | MFD_ALLOW_SEALING);
		ASSERT_GE(fd, 0);
		ASSERT_EQ(ftruncate(fd, each.length), 0);
		if (each.seals != 0) {
			ASSERT_EQ(fcntl(fd, F_ADD_SEALS, each.seals), 0);
		}
		shared_area area;
		EXPECT_EQ(shared_area_map(fd, kAsked, &area), each.expected);
		if (each.expected == B_OK)
			shared_area_release(&area);
		else
			close(fd);
	}
	// Nor anything that is no memfd.
	int ends[2];
	ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
	shared_area area;
	EXPECT_EQ(shared_area_map(ends[0], kAsked, &area), B_BAD_VALUE);
	close(ends[0]);
	close(ends[1]);
}

} // namespace
