// The media server with clients in several processes: nodes of two
// programs connected through the server, consumers in other processes that
// attach to a Velmor node while it streams (late, a thousand times, or to
// be killed), a client killed mid-connection and cleaned up after, a
// killed server noticed by every client, and a client refused what it was
// not given. Each test has its own runtime folder and
// server, and ends by checking that the server's counts are back where they
// were. The test program itself talks to the server only through plain
// connections of its own; the nodes live in velmor-test-peer processes.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcess.h"
#include "JsonSchema.h"
#include "OS.h"
#include "transport/ServerConnection.h"
#include "ServerCounts.h"
#include "SoundFile.h"
#include "TestSupport.h"

namespace {

constexpr bigtime_t kDeadline = 20000000;

// A listening socket of `type` at `path`, as systemd's .socket unit makes it
// (ListenSequentialPacket=, SocketMode=0600); -1 when it cannot be made.
int listening_socket(const std::string& path, int type = SOCK_SEQPACKET) {
	int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
	struct sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	if (fd < 0 || path.size() >= sizeof(address.sun_path)) {
		if (fd >= 0)
			close(fd);
		return -1;
	}
	memcpy(address.sun_path, path.c_str(), path.size() + 1);
	mode_t oldMask = umask(0077);
	int bound = bind(fd, reinterpret_cast<struct sockaddr*>(&address),
	                 sizeof(address));
	umask(oldMask);
	if (bound != 0 || listen(fd, 16) != 0) {
		close(fd);
		return -1;
	}
	return fd;
}

// The server started as systemd starts a socket-activated service: `fd` as
// its descriptor 3, LISTEN_FDS, and LISTEN_PID naming the server itself
// (the shell's $$, which exec keeps), or `listenPid` when it is given.
std::unique_ptr<ChildProcess> start_activated_server(
    const std::string& name, const std::string& dir, int fd,
    const std::string& listenFds = "1", const std::string& listenPid = "$$",
    const std::vector<std::string>& arguments = {}) {
	std::vector<std::string> argv = {
	    "/bin/sh", "-c", "LISTEN_PID=" + listenPid + " exec \"$0\" \"$@\"",
	    VELMOR_MEDIA_SERVER_PATH};
	argv.insert(argv.end(), arguments.begin(), arguments.end());
	return std::make_unique<ChildProcess>(
	    name, argv, dir,
	    std::vector<std::string>{"XDG_RUNTIME_DIR=" + dir,
	                             "LISTEN_FDS=" + listenFds},
	    fd);
}

// Voluntary and involuntary context switches of a process so far, or -1.
long context_switches(pid_t pid) {
	std::ifstream status("/proc/" + std::to_string(pid) + "/status");
	std::string line;
	long total = -1;
	while (std::getline(status, line)) {
		long count = 0;
		if (sscanf(line.c_str(), "voluntary_ctxt_switches: %ld", &count) == 1 ||
		    sscanf(line.c_str(), "nonvoluntary_ctxt_switches: %ld", &count) == 1)
			total = (total < 0 ? 0 : total) + count;
	}
	return total;
}

class MediaServerTest : public testing::Test {
protected:
	void SetUp() override {
		StartServer();
		ASSERT_TRUE(fWatcher != nullptr);
		fBaseline = Counts();
	}

	void TearDown() override {
		if (HasFailure() && fServer != nullptr)
			printf("server log:\n%s\n", fServer->Errors().c_str());
		for (auto& peer : fPeers) {
			peer->Signal(SIGTERM);
			peer->Wait(kDeadline);
		}
		fPeers.clear();
		if (fWatcher != nullptr && !fWatcher->IsLost()) {
			// Every peer is gone: the server must hold nothing of theirs.
			expect_counts_back([&] { return Counts(); }, fBaseline);
		}
		fWatcher.reset();
		if (fServer != nullptr) {
			fServer->Signal(SIGTERM);
			EXPECT_TRUE(fServer->ExitedCleanly(kDeadline)) << fServer->Errors();
		}
	}

	void StartServer() {
		const std::string name = "server" + std::to_string(fServers++);
		if (fActivated) {
			// The socket systemd's velmor-media-server.socket would make.
			const int fd = listening_socket(
			    media_server_socket_path(fDir.Path().string()));
			ASSERT_GE(fd, 0) << strerror(errno);
			fServer = start_activated_server(name, fDir.Path().string(), fd);
			close(fd);
		} else {
			fServer = std::make_unique<ChildProcess>(
			    name, std::vector<std::string>{VELMOR_MEDIA_SERVER_PATH},
			    fDir.Path().string(), Environment());
		}
		ASSERT_TRUE(fServer->Started());
		fWatcher = Connect();
	}

	std::vector<std::string> Environment() const {
		std::vector<std::string> environment = {
		    "XDG_RUNTIME_DIR=" + fDir.Path().string(),
		    std::string("VELMOR_MEDIA_SERVER_PATH=") + VELMOR_MEDIA_SERVER_PATH};
		// The thread sanitizer pauses a second at exit while other threads
		// live (a process's buffer-return thread does): the programs these
		// tests time would end that much late.
		if (const char* tsan = getenv("TSAN_OPTIONS"))
			environment.push_back(std::string("TSAN_OPTIONS=") + tsan +
			                      ":atexit_sleep_ms=0");
		return environment;
	}

	// A connection of the test program's own to the server.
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

	// Runs velmor-run with `arguments` to its end: its standard output, or
	// "" with a failure when it did not exit with status 0.
	std::string VelmorRunOutput(const std::vector<std::string>& arguments) {
		std::vector<std::string> argv = {VELMOR_RUN_PATH};
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		ChildProcess run("velmor-run-" + std::to_string(fRuns++), argv,
		                 fDir.Path().string(), Environment());
		if (!run.ExitedCleanly(kDeadline)) {
			ADD_FAILURE() << arguments[0] << ": " << run.Errors();
			return "";
		}
		return run.Output();
	}

	// Waits until velmor-run list shows `text`.
	bool WaitForListing(const std::string& text) {
		return wait_until(
		    [&] {
			    ChildProcess list("list", {VELMOR_RUN_PATH, "list"},
			                      fDir.Path().string(), Environment());
			    return list.ExitedCleanly(kDeadline) &&
			           list.Output().find(text) != std::string::npos;
		    },
		    kDeadline);
	}

	// Starts velmor-test-peer with `arguments`; it lives until the test ends.
	ChildProcess& Peer(const std::string& name,
	                   const std::vector<std::string>& arguments) {
		std::vector<std::string> argv = {VELMOR_TEST_PEER_PATH};
		argv.insert(argv.end(), arguments.begin(), arguments.end());
		fPeers.push_back(std::make_unique<ChildProcess>(
		    name, argv, fDir.Path().string(), Environment()));
		return *fPeers.back();
	}

	// A producer and a consumer in processes of their own, connected by a
	// third. `tag` tells the processes of one call from those of another.
	void ConnectTwoPeers(ChildProcess** outProducer, ChildProcess** outConsumer,
	                     const std::string& tag = "") {
		ChildProcess& producer = Peer("producer" + tag, {"producer", "source"});
		ChildProcess& consumer = Peer("consumer" + tag, {"consumer", "sink"});
		ASSERT_NE(producer.WaitForLine("ready"), "") << producer.Errors();
		ASSERT_NE(consumer.WaitForLine("ready"), "") << consumer.Errors();
		ChildProcess& connector =
		    Peer("connector" + tag, {"connect", "source", "sink"});
		EXPECT_EQ(connector.WaitForLine("status"), "status 0")
		    << connector.Errors();
		EXPECT_NE(producer.WaitForLine("connected"), "");
		EXPECT_NE(consumer.WaitForLine("connected"), "");
		*outProducer = &producer;
		*outConsumer = &consumer;
	}

	TempDir fDir;
	// The server is given its socket as systemd passes it.
	bool fActivated = false;
	int fServers = 0;
	int fRuns = 0;
	std::unique_ptr<ChildProcess> fServer;
	std::unique_ptr<ServerConnection> fWatcher;
	media_server::counts fBaseline{};
	std::vector<std::unique_ptr<ChildProcess>> fPeers;
};

TEST_F(MediaServerTest, NodesOfTwoProgramsConnectThroughTheRoster) {
	ChildProcess* producer = nullptr;
	ChildProcess* consumer = nullptr;
	ConnectTwoPeers(&producer, &consumer);
	media_server::counts now = Counts();
	EXPECT_EQ(now.nodes, fBaseline.nodes + 2);
	EXPECT_EQ(now.connections, fBaseline.connections + 1);
}

class ActivatedMediaServerTest : public MediaServerTest {
protected:
	ActivatedMediaServerTest() { fActivated = true; }
};

TEST_F(ActivatedMediaServerTest,
       NodesOfTwoProgramsConnectThroughASocketPassedByTheServiceManager) {
	ChildProcess* producer = nullptr;
	ChildProcess* consumer = nullptr;
	ConnectTwoPeers(&producer, &consumer);
	media_server::counts now = Counts();
	EXPECT_EQ(now.nodes, fBaseline.nodes + 2);
	EXPECT_EQ(now.connections, fBaseline.connections + 1);
	EXPECT_NE(fServer->Errors().find("socket passed by the service manager"),
	          std::string::npos)
	    << fServer->Errors();
}

TEST(SocketActivation, AServerLeavesItsPassedSocketToTheManagerAndTheNextOneServesOnIt) {
	TempDir dir;
	const std::string path = media_server_socket_path(dir.Path().string());
	const int fd = listening_socket(path);
	ASSERT_GE(fd, 0) << strerror(errno);
	for (int round = 0; round < 2; round++) {
		SCOPED_TRACE("server " + std::to_string(round));
		auto server = start_activated_server("server" + std::to_string(round),
		                                     dir.Path().string(), fd);
		std::unique_ptr<ServerConnection> client;
		EXPECT_TRUE(wait_until([&] {
			client = std::make_unique<ServerConnection>();
			return client->ConnectTo(dir.Path().string()) == B_OK;
		})) << server->Errors();
		media_server::request call = {};
		call.op = media_server::kCounts;
		media_server::reply answer = {};
		EXPECT_EQ(client->Call(call, &answer), B_OK);
		EXPECT_EQ(answer.count.clients, 1);
		client.reset();
		server->Signal(SIGTERM);
		EXPECT_TRUE(server->ExitedCleanly(kDeadline)) << server->Errors();
		// The socket is the manager's: still there, still listening.
		struct stat info;
		EXPECT_EQ(lstat(path.c_str(), &info), 0);
		EXPECT_TRUE(S_ISSOCK(info.st_mode));
	}
	close(fd);
}

TEST(SocketActivation, ASocketPassedToAnotherProcessIsLeftAloneAndTheServerMakesItsOwn) {
	TempDir dir;
	const int elsewhere =
	    listening_socket(dir.Path().string() + "/somebody-elses.socket");
	ASSERT_GE(elsewhere, 0);
	auto server = start_activated_server("server", dir.Path().string(),
	                                     elsewhere, "1", "1");
	close(elsewhere);
	ServerConnection client;
	EXPECT_TRUE(wait_until(
	    [&] { return client.ConnectTo(dir.Path().string()) == B_OK; }))
	    << server->Errors();
	server->Signal(SIGTERM);
	EXPECT_TRUE(server->ExitedCleanly(kDeadline)) << server->Errors();
}

struct bad_activation {
	const char* name;
	const char* listenFds;
	// Makes what the server is passed as descriptor 3.
	int (*make)(const std::string& dir);
	const char* complaint;
};

void PrintTo(const bad_activation& bad, std::ostream* out) { *out << bad.name; }

class BadActivation : public testing::TestWithParam<bad_activation> {};

TEST_P(BadActivation, IsRefusedWithOneLineAndNoServerRuns) {
	const bad_activation& bad = GetParam();
	TempDir dir;
	const int fd = bad.make(dir.Path().string());
	ASSERT_GE(fd, 0) << strerror(errno);
	auto server = start_activated_server("server", dir.Path().string(), fd,
	                                     bad.listenFds);
	close(fd);
	int status = 0;
	ASSERT_TRUE(server->Wait(kDeadline, &status)) << server->Errors();
	EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
	EXPECT_NE(server->Errors().find(bad.complaint), std::string::npos)
	    << server->Errors();
	ServerConnection client;
	EXPECT_NE(client.ConnectTo(dir.Path().string()), B_OK);
}

INSTANTIATE_TEST_SUITE_P(
    SocketActivation, BadActivation,
    testing::Values(
        bad_activation{"APipe", "1",
                       [](const std::string&) {
	                       int ends[2];
	                       if (pipe2(ends, O_CLOEXEC) != 0)
		                       return -1;
	                       close(ends[1]);
	                       return ends[0];
                       },
                       "is not a socket"},
        bad_activation{"AStreamSocket", "1",
                       [](const std::string& dir) {
	                       return listening_socket(
	                           media_server_socket_path(dir), SOCK_STREAM);
                       },
                       "not a listening Unix sequential-packet socket"},
        bad_activation{"ASocketAtAnotherPath", "1",
                       [](const std::string& dir) {
	                       return listening_socket(dir + "/elsewhere.socket");
                       },
                       "but clients look for"},
        bad_activation{"TwoSockets", "2",
                       [](const std::string& dir) {
	                       return listening_socket(
	                           media_server_socket_path(dir));
                       },
                       "it takes exactly one"}),
    [](const testing::TestParamInfo<bad_activation>& each) {
	    return std::string(each.param.name);
    });

TEST_F(MediaServerTest, AnIdleServerWithAClientDoesNotWakeUp) {
	const long before = context_switches(fServer->Pid());
	ASSERT_GE(before, 0);
	snooze(5000000);
	const long after = context_switches(fServer->Pid());
	// A handful at most: nothing in the server runs on a timer.
	EXPECT_LE(after - before, 5);
}

class ServerLog : public testing::TestWithParam<bool> {};

TEST_P(ServerLog, NamesEveryClientOnlyWhenVerbose) {
	const bool verbose = GetParam();
	TempDir dir;
	std::vector<std::string> argv = {VELMOR_MEDIA_SERVER_PATH};
	if (verbose)
		argv.push_back("--verbose");
	ChildProcess server("server", argv, dir.Path().string(),
	                    {"XDG_RUNTIME_DIR=" + dir.Path().string()});
	for (int i = 0; i < 3; i++) {
		ServerConnection client;
		EXPECT_TRUE(wait_until(
		    [&] { return client.ConnectTo(dir.Path().string()) == B_OK; }));
	}
	// The last one's hang-up is seen before the server stops.
	ServerConnection last;
	EXPECT_TRUE(wait_until(
	    [&] { return last.ConnectTo(dir.Path().string()) == B_OK; }));
	media_server::request call = {};
	call.op = media_server::kCounts;
	media_server::reply answer = {};
	EXPECT_TRUE(wait_until([&] {
		EXPECT_EQ(last.Call(call, &answer), B_OK);
		return answer.count.clients == 1;
	}));
	server.Signal(SIGTERM);
	EXPECT_TRUE(server.ExitedCleanly(kDeadline)) << server.Errors();
	const std::string log = server.Errors();
	int lines = 0, clientLines = 0;
	std::istringstream in(log);
	for (std::string line; std::getline(in, line); lines++)
		clientLines += line.find(": client ") != std::string::npos;
	EXPECT_NE(log.find("velmor-media-server: listening on"), std::string::npos)
	    << log;
	EXPECT_NE(log.find("velmor-media-server: stopping on"), std::string::npos)
	    << log;
	// Three came and went, one came: seven lines, or none.
	EXPECT_EQ(clientLines, verbose ? 7 : 0) << log;
	EXPECT_EQ(lines, clientLines + 2) << log;
}

INSTANTIATE_TEST_SUITE_P(MediaServer, ServerLog, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& each) {
	                         return std::string(each.param ? "Verbose"
	                                                       : "ByDefault");
                         });

// The number in a peer's "verdict ok N" line, or -1 with the line shown
// when it is anything else.
long long verdict_count(ChildProcess& peer, bigtime_t timeout = 20000000) {
	std::string verdict = peer.WaitForLine("verdict", timeout);
	long long count = -1;
	if (sscanf(verdict.c_str(), "verdict ok %lld", &count) != 1) {
		ADD_FAILURE() << "verdict: \"" << verdict << "\"\n" << peer.Errors();
		return -1;
	}
	return count;
}

// How many buffers a stream peer has sent, from its latest "sent N" line.
int stream_sent(ChildProcess& stream) {
	int sent = 0;
	std::istringstream lines(stream.Output());
	std::string line;
	while (std::getline(lines, line))
		sscanf(line.c_str(), "sent %d", &sent);
	return sent;
}

TEST_F(MediaServerTest,
       AConsumerAttachingMidStreamGetsEveryBufferFromItsFirstOn) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	ASSERT_NE(stream.WaitForLine("sent 100"), "");
	// Another process attaches while the stream runs and checks every
	// buffer it gets, from its first one on: bytes, size and start time.
	ChildProcess& late = Peer("late", {"attach", "fan", "300", "1"});
	EXPECT_GE(verdict_count(late), 300);
	EXPECT_TRUE(late.ExitedCleanly(kDeadline));
}

TEST_F(MediaServerTest,
       VelmorRunListNamesEveryEndpointAsNodeColonPortWithItsPeerAndFormat) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	ChildProcess& consumer = Peer("consumer", {"attach", "fan", "0", "1"});
	ASSERT_NE(consumer.WaitForLine("attached"), "") << consumer.Errors();

	const std::string text = VelmorRunOutput({"list"});
	for (const char* part :
	     {"fan: node ", " Velmor (pid ", " published as fan", ", latency ",
	      "  fan:in_0 <- stream source:out_0 (", "  fan:out_0 -> attached:in_0 (",
	      "  fan:out_1 open (", "  attached:in_0 <- fan:out_0 (", "raw audio"})
		EXPECT_NE(text.find(part), std::string::npos) << part << " in\n"
		                                              << text;

	const nlohmann::json list = nlohmann::json::parse(VelmorRunOutput({"list", "--json"}));
	EXPECT_EQ(schema_problems(list, load_schema("list.schema.json")), "");
	EXPECT_EQ(list["version"], 1);
	// Every peer named is an endpoint of the listing that names this one
	// back.
	std::map<std::string, std::string> peers;
	for (const auto& node : list["nodes"])
		for (const char* side : {"inputs", "outputs"})
			for (const auto& endpoint : node[side])
				peers[endpoint["full_name"]] =
				    endpoint["peer"].is_null() ? "" : endpoint["peer"];
	EXPECT_EQ(peers["fan:out_0"], "attached:in_0");
	EXPECT_EQ(peers["fan:out_1"], "");
	// A connected output's counts; none for an open one or an input.
	for (const auto& node : list["nodes"]) {
		for (const auto& output : node["outputs"]) {
			SCOPED_TRACE(std::string(output["full_name"]));
			EXPECT_EQ(output["sent"].is_null(), !output["connected"]);
			if (output["connected"]) {
				EXPECT_EQ(output["refused"], 0);
			}
		}
		for (const auto& input : node["inputs"])
			EXPECT_TRUE(input["sent"].is_null());
	}
	for (const auto& [name, peer] : peers) {
		if (!peer.empty()) {
			EXPECT_EQ(peers[peer], name) << name << " -> " << peer;
		}
	}
}

TEST_F(MediaServerTest, VelmorRunListJsonIsValidUtf8WhateverBytesTheNamesHold) {
	ChildProcess serve("serve",
	                   {VELMOR_RUN_PATH, "serve", "tone", "--seconds", "30",
	                    "--null", "1", "--sink-latency", "200000"},
	                   fDir.Path().string(), Environment());
	ASSERT_TRUE(WaitForListing("published as tone")) << serve.Errors();

	// Files whose names become the sinks' node names: UTF-8 that the kit's
	// 63 bytes cut inside a character, Latin-1, and a name of 255 bytes.
	std::string umlauts;
	for (int i = 0; i < 40; i++)
		umlauts += "\xC3\xBC";
	const std::vector<std::string> names = {
	    umlauts + ".wav", "caf\xE9 \xE0 la cr\xE8me.wav",
	    std::string(251, 'n') + ".wav"};
	std::vector<std::unique_ptr<ChildProcess>> attached;
	for (size_t i = 0; i < names.size(); i++)
		attached.push_back(std::make_unique<ChildProcess>(
		    "attach" + std::to_string(i),
		    std::vector<std::string>{VELMOR_RUN_PATH, "attach", "tone", "-o",
		                             fDir / names[i]},
		    fDir.Path().string(), Environment()));
	nlohmann::json list;
	ASSERT_TRUE(wait_until(
	    [&] {
		    list = nlohmann::json::parse(VelmorRunOutput({"list", "--json"}),
		                                 nullptr, false);
		    int files = 0;
		    for (const auto& node : list.value("nodes", nlohmann::json::array()))
			    files += std::string(node["name"]).rfind("File Sink ", 0) == 0 &&
			             !node["inputs"].empty() &&
			             node["inputs"][0]["connected"] == true;
		    return files == 3;
	    },
	    kDeadline))
	    << list.dump(1) << serve.Errors() << attached[0]->Errors()
	    << attached[1]->Errors() << attached[2]->Errors();
	EXPECT_EQ(schema_problems(list, load_schema("list.schema.json")), "");

	std::vector<std::string> sinks;
	for (const auto& node : list["nodes"])
		if (std::string(node["name"]).rfind("File Sink ", 0) == 0)
			sinks.push_back(node["name"]);
	ASSERT_EQ(sinks.size(), 3u);
	std::sort(sinks.begin(), sinks.end());
	// "File Sink " and 26 whole characters: 62 of the 63 bytes.
	std::string cut = "File Sink ";
	for (int i = 0; i < 26; i++)
		cut += "\xC3\xBC";
	EXPECT_EQ(sinks[2], cut);
	EXPECT_EQ(sinks[0], "File Sink caf\xEF\xBF\xBD \xEF\xBF\xBD la "
	                    "cr\xEF\xBF\xBDme.wav");
	EXPECT_EQ(sinks[1], "File Sink " + std::string(53, 'n'));
	// The text listing is valid UTF-8 too (dumping a string that is not
	// throws).
	const std::string text = VelmorRunOutput({"list"});
	EXPECT_NO_THROW(nlohmann::json(text).dump()) << text;

	for (auto& attach : attached) {
		attach->Signal(SIGINT);
		EXPECT_TRUE(attach->ExitedCleanly(kDeadline)) << attach->Errors();
	}
}

TEST_F(MediaServerTest,
       VelmorRunConnectAndDisconnectJoinTwoProgramsNodesByTheirListedNames) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	ChildProcess& sink = Peer("sink", {"check", "sink"});
	ASSERT_NE(sink.WaitForLine("ready"), "") << sink.Errors();

	EXPECT_EQ(VelmorRunOutput({"connect", "fan:out_0", "sink:in_0"}),
	          "connected fan:out_0 to sink:in_0\n");
	ASSERT_NE(sink.WaitForLine("connected"), "") << sink.Output();
	EXPECT_NE(VelmorRunOutput({"list"}).find("fan:out_0 -> sink:in_0 ("),
	          std::string::npos);
	// The stream reaches the consumer, buffer after buffer, unchanged.
	const int sentAtConnect = stream_sent(stream);
	ASSERT_TRUE(
	    wait_until([&] { return stream_sent(stream) > sentAtConnect + 200; }));
	EXPECT_EQ(VelmorRunOutput({"disconnect", "fan:out_0", "sink:in_0"}),
	          "disconnected fan:out_0 from sink:in_0\n");
	EXPECT_GE(verdict_count(sink), 100);

	// What is not there, or not free, is one line and exit status 1.
	struct refusal {
		std::vector<std::string> args;
		const char* reason;
	};
	const refusal refusals[] = {
	    {{"connect", "fan:out_9", "sink:in_0"}, "no output fan:out_9"},
	    {{"connect", "fan:out_1", "nobody:in_0"}, "no input nobody:in_0"},
	    {{"disconnect", "fan:out_1", "sink:in_0"},
	     "fan:out_1 is not connected to sink:in_0"},
	};
	for (const refusal& test : refusals) {
		SCOPED_TRACE(test.args[1]);
		std::vector<std::string> argv = {VELMOR_RUN_PATH};
		argv.insert(argv.end(), test.args.begin(), test.args.end());
		ChildProcess run("refused", argv, fDir.Path().string(), Environment());
		int status = 0;
		ASSERT_TRUE(run.Wait(kDeadline, &status));
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
		EXPECT_EQ(run.Errors(), "velmor-run: " + test.args[0] + ": " +
		                            test.reason + "\n");
	}
}

TEST_F(MediaServerTest, VelmorRunGraphIsDotThatGraphvizDraws) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	ChildProcess& consumer = Peer("consumer", {"attach", "fan", "0", "1"});
	ASSERT_NE(consumer.WaitForLine("attached"), "") << consumer.Errors();

	const std::string dot = VelmorRunOutput({"graph"});
	EXPECT_EQ(dot.rfind("digraph ", 0), 0u) << dot;
	EXPECT_NE(dot.find(":out_0 -> "), std::string::npos) << dot;
	const std::string dotPath = fDir / "graph.dot";
	{
		std::ofstream file(dotPath);
		file << dot;
	}
	ChildProcess drawn("dot", {"/usr/bin/dot", "-Tsvg", "-o", fDir / "graph.svg", dotPath},
	                   fDir.Path().string());
	ASSERT_TRUE(drawn.ExitedCleanly(kDeadline)) << drawn.Errors() << dot;
	EXPECT_EQ(drawn.Errors(), "");

	// --output FILE.svg draws it through dot.
	EXPECT_EQ(VelmorRunOutput({"graph", "--output", fDir / "own.svg"}), "");
	std::ifstream svg(fDir / "own.svg");
	std::stringstream text;
	text << svg.rdbuf();
	EXPECT_NE(text.str().find("<svg"), std::string::npos);
	EXPECT_NE(text.str().find("fan"), std::string::npos);
}

TEST_F(MediaServerTest, VelmorRunTopOnceJsonShowsTheVelmorOutputsCountsGrow) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	ChildProcess& consumer = Peer("consumer", {"attach", "fan", "0", "1"});
	ASSERT_NE(consumer.WaitForLine("attached"), "") << consumer.Errors();

	const nlohmann::json schema = load_schema("top.schema.json");
	int64_t lastSent = -1;
	for (int refresh = 0; refresh < 2; refresh++) {
		SCOPED_TRACE(refresh);
		const std::string text =
		    VelmorRunOutput({"top", "--once", "--json", "--interval", "0.3"});
		const nlohmann::json top = nlohmann::json::parse(text, nullptr, false);
		ASSERT_FALSE(top.is_discarded()) << text;
		EXPECT_EQ(schema_problems(top, schema), "");
		EXPECT_EQ(top["version"], 1);
		const nlohmann::json* output = nullptr;
		for (const auto& node : top["nodes"]) {
			if (node["label"] != "fan" || node["name"] != "Velmor")
				continue;
			for (const auto& each : node["outputs"]) {
				if (each["peer"] == "attached:in_0")
					output = &each;
			}
		}
		ASSERT_NE(output, nullptr) << text;
		EXPECT_EQ((*output)["full_name"], "fan:out_0");
		EXPECT_EQ((*output)["consumer_pid"], consumer.Pid());
		// A buffer every millisecond.
		EXPECT_GT((*output)["buffers_per_second"].get<double>(), 10) << text;
		const int64_t sent = (*output)["sent"];
		EXPECT_GT(sent, lastSent);
		lastSent = sent;
	}
}

TEST_F(MediaServerTest, VelmorRunServePublishesItsNodeWhileItStreams) {
	// The stream lasts long enough for a loaded machine to start the
	// lister and the consumer within it: a consumer that comes as the node
	// goes away waits out the kit's request timeouts instead of attaching.
	// No sink of its own: a served stream's consumers may all attach.
	ChildProcess serve("serve",
	                   {VELMOR_RUN_PATH, "serve", "tone", "--seconds", "8",
	                    "--null", "0", "--sink-latency", "200000"},
	                   fDir.Path().string(), Environment());
	// Another program finds the node under its name and can attach to it.
	ASSERT_TRUE(wait_until([&] {
		ChildProcess list("list", {VELMOR_RUN_PATH, "list"},
		                  fDir.Path().string(), Environment());
		return list.ExitedCleanly(kDeadline) &&
		       list.Output().find("published as tone") != std::string::npos;
	})) << serve.Errors();
	ChildProcess& consumer = Peer("consumer", {"attach", "tone", "20", "1"});
	EXPECT_NE(consumer.WaitForLine("attached"), "") << consumer.Errors();
	// It ends with its source. Whether a loaded machine made a buffer of
	// the real-time stream late (status 4) is not what this test is about.
	int status = 0;
	ASSERT_TRUE(serve.Wait(kDeadline, &status)) << serve.Errors();
	EXPECT_TRUE(WIFEXITED(status) &&
	            (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4))
	    << serve.Errors();
	EXPECT_NE(serve.Errors().find("published as tone"), std::string::npos);
	EXPECT_NE(serve.Output().find("no sinks;"), std::string::npos)
	    << serve.Output();
}

TEST_F(MediaServerTest, VelmorRunAttachRecordsAPlayableFileFromAServedStream) {
	// The sinks' latencies give every output a group of several buffers:
	// attach reports a buffer its output skipped when a loaded machine (or
	// a sanitizer) kept it from taking one in time.
	ChildProcess serve("serve",
	                   {VELMOR_RUN_PATH, "serve", "tone", "--seconds", "8",
	                    "--null", "1", "--sink-latency", "200000"},
	                   fDir.Path().string(), Environment());
	ASSERT_TRUE(wait_until([&] {
		ChildProcess list("list", {VELMOR_RUN_PATH, "list"},
		                  fDir.Path().string(), Environment());
		return list.ExitedCleanly(kDeadline) &&
		       list.Output().find("published as tone") != std::string::npos;
	})) << serve.Errors();

	// Its sinks offer the served node their own buffer groups, by ids that
	// mean nothing in the node's process; the node must refuse them and go
	// on with its own. (Once the stream has made its groups, which the ids
	// could otherwise be taken for.)
	snooze(1000000);
	const std::string path = fDir / "attached.wav";
	ChildProcess attach("attach",
	                    {VELMOR_RUN_PATH, "attach", "tone", "--output", path,
	                     "--null", "1", "--seconds", "1", "--sink-latency",
	                     "200000"},
	                    fDir.Path().string(), Environment());
	EXPECT_TRUE(attach.ExitedCleanly(kDeadline)) << attach.Errors();
	std::string error;
	std::unique_ptr<SoundFileReader> file = SoundFileReader::Open(path, &error);
	ASSERT_TRUE(file != nullptr) << error;
	EXPECT_GT(file->Frames(), 0);

	int status = 0;
	ASSERT_TRUE(serve.Wait(kDeadline, &status)) << serve.Errors();
	EXPECT_TRUE(WIFEXITED(status) &&
	            (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 4))
	    << "status " << status << "\n"
	    << serve.Errors();
}

TEST_F(MediaServerTest,
       AThousandAttachCyclesOfOneProcessCostAStayingConsumerNothing) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	ChildProcess& stays = Peer("stays", {"attach", "fan", "0", "1"});
	ASSERT_NE(stays.WaitForLine("attached"), "") << stays.Errors();
	ChildProcess& cycles = Peer("cycles", {"attach", "fan", "1", "1000"});
	EXPECT_GE(verdict_count(cycles, 100000000), 1000);
	stays.Signal(SIGTERM);
	EXPECT_GT(verdict_count(stays), 0);
}

// Each connection brings the consumer's process the node's new group for
// it: the process must let the mirrors of ended connections go.
TEST_F(MediaServerTest,
       TenThousandConnectionsOfOneProcessEachGetTheirBuffersInFlatMemory) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	// Under the sanitizers a few hundred, still past the mirrors a process
	// keeps before it lets unused ones go.
	const int connections = VELMOR_SANITIZED ? 300 : 10000;
	ChildProcess& cycles = Peer(
	    "cycles", {"attach", "fan", "1", std::to_string(connections)});
	EXPECT_GE(verdict_count(cycles, 100000000), connections);
	int atFirst = 0;
	int atEnd = 0;
	ASSERT_EQ(sscanf(cycles.WaitForLine("mappings").c_str(), "mappings %d %d",
	                 &atFirst, &atEnd),
	          2)
	    << cycles.Output();
	// Flat: a few mirrors more or less, never one a connection.
	EXPECT_LT(atEnd, atFirst + 80) << cycles.Output();
}

TEST_F(MediaServerTest,
       AKilledConsumerCostsTheOthersNothingAndTheServerForgetsIt) {
	ChildProcess& stream = Peer("stream", {"stream", "fan"});
	ASSERT_NE(stream.WaitForLine("ready"), "") << stream.Errors();
	ChildProcess& stays = Peer("stays", {"attach", "fan", "0", "1"});
	ASSERT_NE(stays.WaitForLine("attached"), "") << stays.Errors();
	// The node makes an output's group with its first buffer: the counts to
	// come back to are taken once the stream reaches the first consumer.
	const int sentAtStay = stream_sent(stream);
	ASSERT_TRUE(
	    wait_until([&] { return stream_sent(stream) > sentAtStay + 100; }));
	const media_server::counts before = Counts();

	// The victim keeps every buffer it gets: once its output's group is
	// empty, the node waits for it, and so does the stream.
	ChildProcess& victim = Peer("victim", {"attach", "fan", "0", "1", "hold"});
	ASSERT_NE(victim.WaitForLine("attached"), "")
	    << victim.Output() << victim.Errors();
	EXPECT_TRUE(wait_until(
	    [&] { return Counts().held_buffers > before.held_buffers; }));
	victim.Signal(SIGKILL);
	ASSERT_TRUE(victim.Wait(kDeadline));

	// The server undid the victim's connection, took its node and ports,
	// and gave the buffers it held back to the node's groups.
	media_server::counts now{};
	EXPECT_TRUE(wait_until([&] {
		now = Counts();
		return now.nodes == before.nodes && now.ports == before.ports &&
		       now.connections == before.connections &&
		       now.groups == before.groups;
	}));
	EXPECT_EQ(now.nodes, before.nodes);
	EXPECT_EQ(now.ports, before.ports);
	EXPECT_EQ(now.connections, before.connections);
	EXPECT_EQ(now.groups, before.groups);

	// The stream goes on, and the consumer that stayed lost nothing.
	const int sentAtKill = stream_sent(stream);
	EXPECT_TRUE(
	    wait_until([&] { return stream_sent(stream) > sentAtKill + 300; }));
	stays.Signal(SIGTERM);
	EXPECT_GT(verdict_count(stays), 300);
}

TEST_F(MediaServerTest, AKilledPeerIsCleanedUpAndTheOtherSideHearsOfIt) {
	for (const bool killProducer : {false, true}) {
		SCOPED_TRACE(killProducer ? "the producer dies" : "the consumer dies");
		ChildProcess* producer = nullptr;
		ChildProcess* consumer = nullptr;
		ConnectTwoPeers(&producer, &consumer, killProducer ? "-1" : "-0");
		ChildProcess* killed = killProducer ? producer : consumer;
		ChildProcess* survivor = killProducer ? consumer : producer;
		killed->Signal(SIGKILL);
		ASSERT_TRUE(killed->Wait(kDeadline));
		// The survivor's Disconnect or Disconnected ran, as for a
		// disconnection by the roster.
		EXPECT_NE(survivor->WaitForLine("disconnected"), "")
		    << survivor->Output();
		media_server::counts now{};
		// Left: the survivor's process (the connector's is gone too, by
		// now).
		EXPECT_TRUE(wait_until([&] {
			now = Counts();
			return now.nodes == fBaseline.nodes + 1 &&
			       now.connections == fBaseline.connections &&
			       now.clients == fBaseline.clients + 1;
		}));
		EXPECT_EQ(now.nodes, fBaseline.nodes + 1);
		EXPECT_EQ(now.connections, fBaseline.connections);
		EXPECT_EQ(now.clients, fBaseline.clients + 1);
		survivor->Signal(SIGTERM);
		ASSERT_TRUE(survivor->Wait(kDeadline));
		ASSERT_TRUE(wait_until([&] { return Counts().nodes == fBaseline.nodes; }));
	}
}

TEST_F(MediaServerTest, AConnectionUndoneByTheRosterIsForgottenByTheServer) {
	ChildProcess& producer = Peer("producer", {"producer", "source"});
	ChildProcess& consumer = Peer("consumer", {"consumer", "sink"});
	ASSERT_NE(producer.WaitForLine("ready"), "") << producer.Errors();
	ASSERT_NE(consumer.WaitForLine("ready"), "") << consumer.Errors();
	// A third process connects them, and disconnects them when told.
	ChildProcess& connector =
	    Peer("connector", {"connect", "source", "sink", "disconnect"});
	EXPECT_EQ(connector.WaitForLine("status"), "status 0") << connector.Errors();
	EXPECT_NE(producer.WaitForLine("connected"), "");
	EXPECT_NE(consumer.WaitForLine("connected"), "");
	EXPECT_EQ(Counts().connections, fBaseline.connections + 1);
	connector.Signal(SIGTERM);
	EXPECT_EQ(connector.WaitForLine("disconnect"), "disconnect 0")
	    << connector.Errors();
	EXPECT_NE(producer.WaitForLine("disconnected"), "");
	EXPECT_NE(consumer.WaitForLine("disconnected"), "");
	// Both processes live on; the server holds no connection between them
	// to undo should either die.
	EXPECT_TRUE(wait_until(
	    [&] { return Counts().connections == fBaseline.connections; }));
	EXPECT_EQ(Counts().connections, fBaseline.connections);
}

TEST_F(MediaServerTest, AKilledServerFailsEveryCallInTimeAndANewOneWorks) {
	ChildProcess& probe = Peer("probe", {"probe"});
	ASSERT_NE(probe.WaitForLine("ready"), "") << probe.Errors();
	fServer->Signal(SIGKILL);
	ASSERT_TRUE(fServer->Wait(kDeadline));
	fServer.reset();
	fWatcher.reset();

	std::string lost = probe.WaitForLine("lost");
	ASSERT_NE(lost, "") << probe.Errors();
	int status = 0;
	long long after = 0;
	ASSERT_EQ(sscanf(lost.c_str(), "lost %d after %lld", &status, &after), 2);
	EXPECT_EQ(status, B_MEDIA_SYSTEM_FAILURE);
	// Within the call timeout of 5 s (and in fact at once: the connection
	// closes with the server).
	EXPECT_LT(after, 5000000 + 1000000);

	// A fresh server serves new clients.
	StartServer();
	ASSERT_TRUE(fWatcher != nullptr);
	fBaseline = Counts();
	ChildProcess& producer = Peer("producer", {"producer", "again"});
	EXPECT_NE(producer.WaitForLine("ready"), "") << producer.Errors();
}

TEST_F(MediaServerTest, AClientIsRefusedWhatItWasNotGiven) {
	std::unique_ptr<ServerConnection> owner = Connect();
	std::unique_ptr<ServerConnection> other = Connect();
	ASSERT_TRUE(owner != nullptr && other != nullptr);

	media_server::request call = {};
	media_server::reply answer = {};
	int fd = -1;
	call.op = media_server::kCreatePort;
	call.value[0] = 8;
	ASSERT_EQ(owner->Call(call, &answer, &fd), B_OK);
	EXPECT_GE(fd, 0);
	close(fd);
	const port_id port = answer.value[0];
	call = {};
	call.op = media_server::kRegisterNode;
	call.value[0] = port;
	ASSERT_EQ(owner->Call(call, &answer), B_OK);
	const int32 node = answer.value[0];

	struct refusal {
		const char* name;
		uint32 op;
		int32 value;
		status_t expected;
	};
	const refusal cases[] = {
	    {"deleting another client's port", media_server::kDeletePort, port,
	     B_BAD_PORT_ID},
	    {"registering a node on another client's port",
	     media_server::kRegisterNode, port, B_NOT_ALLOWED},
	    {"unregistering another client's node", media_server::kUnregisterNode,
	     node, B_MEDIA_BAD_NODE},
	    {"publishing another client's node", media_server::kPublishNode, node,
	     B_MEDIA_BAD_NODE},
	    {"opening a port that does not exist", media_server::kOpenPort,
	     port + (1 << 13), B_BAD_PORT_ID},
	    {"a request the server does not know", 0x7777, 0, B_BAD_VALUE},
	};
	for (const refusal& c : cases) {
		SCOPED_TRACE(c.name);
		call = {};
		call.op = c.op;
		call.value[0] = c.value;
		strcpy(call.name, "stolen");
		EXPECT_EQ(other->Call(call, &answer), c.expected);
	}

	// What the other client may do: open the port to write to it.
	call = {};
	call.op = media_server::kOpenPort;
	call.value[0] = port;
	EXPECT_EQ(other->Call(call, &answer, &fd), B_OK);
	EXPECT_GE(fd, 0);
	close(fd);

	// The owner leaving takes its port and node along.
	owner.reset();
	other.reset();
}

TEST_F(MediaServerTest,
       AClientSendingARecordOfTheWrongSizeIsDroppedAndCleanedUp) {
	std::string path = media_server_socket_path(fDir.Path().string());
	int fd = -1;
	ASSERT_EQ(link_connect(path, &fd), B_OK);
	media_server::request call = {};
	call.op = media_server::kHello;
	call.value[0] = media_server::kProtocolVersion;
	media_server::reply answer;
	int passed = -1;
	ASSERT_EQ(link_send(fd, &call, sizeof(call), -1), B_OK);
	ASSERT_EQ(link_receive(fd, &answer, sizeof(answer), &passed, kDeadline),
	          B_OK);
	call.op = media_server::kCreatePort;
	call.value[0] = 4;
	ASSERT_EQ(link_send(fd, &call, sizeof(call), -1), B_OK);
	ASSERT_EQ(link_receive(fd, &answer, sizeof(answer), &passed, kDeadline),
	          B_OK);
	EXPECT_EQ(answer.status, B_OK);
	close(passed);
	EXPECT_EQ(Counts().ports, fBaseline.ports + 1);

	const char garbage[3] = {1, 2, 3};
	ASSERT_EQ(link_send(fd, garbage, sizeof(garbage), -1), B_OK);
	// The server hangs up on it.
	EXPECT_EQ(link_receive(fd, &answer, sizeof(answer), &passed, kDeadline),
	          B_IO_ERROR);
	close(fd);
	EXPECT_TRUE(wait_until([&] { return Counts().ports == fBaseline.ports; }));
}

// The descriptors the server process has open now.
int open_descriptors(pid_t pid) {
	int count = 0;
	for (const auto& entry : std::filesystem::directory_iterator(
	         "/proc/" + std::to_string(pid) + "/fd")) {
		(void)entry;
		count++;
	}
	return count;
}

TEST_F(MediaServerTest, ADescriptorPassedWithAnyRecordIsClosedByTheServer) {
	const std::string path = media_server_socket_path(fDir.Path().string());
	const int before = open_descriptors(fServer->Pid());
	const size_t sizes[] = {0, 3, sizeof(media_server::request)};
	for (size_t size : sizes) {
		SCOPED_TRACE(size);
		int fd = -1;
		ASSERT_EQ(link_connect(path, &fd), B_OK);
		media_server::request call = {};
		call.op = media_server::kHello;
		call.value[0] = media_server::kProtocolVersion;
		int passed = memfd_create("passed", MFD_CLOEXEC);
		ASSERT_EQ(link_send(fd, &call, size, passed), B_OK);
		close(passed);
		media_server::reply answer;
		link_receive(fd, &answer, sizeof(answer), &passed, 2000000);
		if (passed >= 0)
			close(passed);
		close(fd);
	}
	EXPECT_TRUE(
	    wait_until([&] { return open_descriptors(fServer->Pid()) == before; }));
	EXPECT_EQ(open_descriptors(fServer->Pid()), before);
}

TEST_F(MediaServerTest, AClientRefusesARuntimeFolderOthersMayWriteTo) {
	TempDir open;
	chmod(open.Path().c_str(), 0777);
	ChildProcess peer(
	    "open-folder", {VELMOR_TEST_PEER_PATH, "probe"}, fDir.Path().string(),
	    {"XDG_RUNTIME_DIR=" + open.Path().string(),
	     std::string("VELMOR_MEDIA_SERVER_PATH=") + VELMOR_MEDIA_SERVER_PATH});
	EXPECT_EQ(peer.WaitForLine("status"),
	          "status " + std::to_string(B_NOT_ALLOWED));
	EXPECT_TRUE(peer.Wait(kDeadline));
}

// #pragma mark - one consumer must not stop the stream

// velmor-run serve NAME streaming in real time, once its node is published.
// Its sink's latency (200 ms unless given) is at least the attaches': a
// consumer of a larger latency would make the source move the rest of the
// stream later, which the consumers already attached see as a gap.
std::unique_ptr<ChildProcess> start_serving(const std::string& folder,
                                            const std::vector<std::string>& environment,
                                            const std::string& seconds,
                                            const std::string& latency = "200000") {
	auto serve = std::make_unique<ChildProcess>(
	    "serve",
	    std::vector<std::string>{VELMOR_RUN_PATH, "serve", "tone", "--seconds",
	                             seconds, "--null", "1", "--sink-latency",
	                             latency, "--verbose"},
	    folder, environment);
	wait_until([&] {
		return serve->Errors().find("published as tone") != std::string::npos;
	});
	return serve;
}

// Its latency (200 ms unless given) gives its output a group of about a
// second of buffers, so that a process that a loaded machine leaves without
// a processor for a few hundred milliseconds still takes every buffer in
// time.
std::unique_ptr<ChildProcess> start_attach(const std::string& name,
                                           const std::string& folder,
                                           const std::vector<std::string>& environment,
                                           const std::string& seconds,
                                           const std::string& latency = "200000") {
	return std::make_unique<ChildProcess>(
	    name,
	    std::vector<std::string>{VELMOR_RUN_PATH, "attach", "tone", "--null",
	                             "1", "--seconds", seconds, "--sink-latency",
	                             latency},
	    folder, environment);
}

int exit_status(ChildProcess& process) {
	int status = 0;
	if (!process.Wait(kDeadline, &status) || !WIFEXITED(status))
		return -1;
	return WEXITSTATUS(status);
}

// The buffers the serving job's node dropped as late, from its summary: a
// machine loaded beyond what real time allows makes every consumer lose
// those, and only those.
long long dropped_late(ChildProcess& serve) {
	const std::string out = serve.Output();
	long long late = 0;
	const size_t at = out.find("node: Velmor, latency ");
	if (at != std::string::npos)
		sscanf(out.c_str() + out.find(" us, ", at), " us, %lld", &late);
	return late;
}

// The serving job ended; its own sink and `attach` got every buffer from
// their first one on, but for what the node dropped as late.
void expect_every_buffer(ChildProcess& serve, ChildProcess& attach) {
	const int status = exit_status(attach);
	const long long late = dropped_late(serve);
	const std::string out = attach.Output();
	long long missing = -1;
	const size_t gaps = out.find(" gaps, ");
	if (gaps != std::string::npos)
		sscanf(out.c_str() + gaps, " gaps, %lld missing", &missing);
	if (late == 0) {
		EXPECT_EQ(status, 0) << attach.Errors();
		EXPECT_EQ(missing, 0) << out << "serving job:\n" << serve.Errors();
	} else {
		EXPECT_TRUE(status == 0 || status == 4) << attach.Errors();
		EXPECT_GE(missing, 0) << out;
		EXPECT_LE(missing, late) << out;
	}
}

void expect_served_everything(ChildProcess& serve) {
	const int status = exit_status(serve);
	if (dropped_late(serve) == 0) {
		EXPECT_EQ(status, 0) << serve.Output() << serve.Errors();
		EXPECT_NE(serve.Output().find("identical, 0 missed"), std::string::npos)
		    << serve.Output();
	} else {
		EXPECT_EQ(status, 4) << serve.Output() << serve.Errors();
		EXPECT_NE(serve.Output().find(std::to_string(dropped_late(serve)) +
		                              " missed"),
		          std::string::npos)
		    << serve.Output();
	}
}

// The serving job's summary line for the output that went to a consumer of
// program `pid`; empty when there is none.
std::string output_line(const std::string& summary, pid_t pid) {
	const std::string program = ", process " + std::to_string(pid) + "): ";
	for (size_t at = summary.find("output to "); at != std::string::npos;
	     at = summary.find("output to ", at + 1)) {
		const std::string line =
		    summary.substr(at, summary.find('\n', at) - at);
		if (line.find(program) != std::string::npos)
			return line;
	}
	return "";
}

// Sent and skipped, from a summary line of one output.
std::pair<long long, long long> sent_and_skipped(const std::string& line) {
	long long sent = -1;
	long long skipped = -1;
	const size_t at = line.find("): ");
	if (at != std::string::npos)
		sscanf(line.c_str() + at, "): %lld buffers sent, %lld skipped", &sent,
		       &skipped);
	return {sent, skipped};
}

// Every output the serving job's node had gets one line in its summary:
// whom it went to, what it was sent and skipped, and why it ended.
TEST_F(MediaServerTest, TheServingJobsSummaryTellsEachOutputsConsumerFiguresAndEnd) {
	std::unique_ptr<ChildProcess> serve =
	    start_serving(fDir.Path().string(), Environment(), "4");
	ASSERT_NE(serve->Errors().find("published as tone"), std::string::npos)
	    << serve->Errors();
	std::unique_ptr<ChildProcess> leaving =
	    start_attach("leaving", fDir.Path().string(), Environment(), "1");
	std::unique_ptr<ChildProcess> killed =
	    start_attach("killed", fDir.Path().string(), Environment(), "30");
	ASSERT_TRUE(wait_until([&] {
		return killed->Errors().find("attached to tone") != std::string::npos;
	})) << killed->Errors();
	EXPECT_EQ(exit_status(*leaving), 0) << leaving->Errors();
	killed->Signal(SIGKILL);
	exit_status(*killed);
	exit_status(*serve);

	const std::string out = serve->Output();
	const std::string left = output_line(out, leaving->Pid());
	EXPECT_NE(left.find("disconnected by its consumer"), std::string::npos)
	    << out;
	EXPECT_GT(sent_and_skipped(left).first, 0) << left;
	const std::string died = output_line(out, killed->Pid());
	EXPECT_NE(died.find("its process died"), std::string::npos) << out;
	EXPECT_GT(sent_and_skipped(died).first, 0) << died;
	// The job's own sink was with the stream to its end.
	const std::string own = output_line(out, serve->Pid());
	EXPECT_NE(own.find("ended with the stream"), std::string::npos) << out;
	EXPECT_NE(own.find("\"Checksum Sink 1\""), std::string::npos) << own;
	EXPECT_GT(sent_and_skipped(own).first, 0) << own;
}

// A slower consumer attaching makes the source move the rest of the stream
// later: a consumer already attached sees its start times jump, says that
// the stream moved later and by how much, and that nothing was missing, and
// exits 0; a buffer really lost is still a gap.
TEST_F(MediaServerTest, AConsumerSeesTheStreamMoveLaterForASlowerOneAsNoLoss) {
	std::unique_ptr<ChildProcess> serve =
	    start_serving(fDir.Path().string(), Environment(), "5", "20000");
	ASSERT_NE(serve->Errors().find("published as tone"), std::string::npos)
	    << serve->Errors();
	std::unique_ptr<ChildProcess> early =
	    start_attach("early", fDir.Path().string(), Environment(), "3", "20000");
	ASSERT_TRUE(wait_until([&] {
		return early->Errors().find("attached to tone") != std::string::npos;
	})) << early->Errors();
	snooze(500000);
	std::unique_ptr<ChildProcess> slow =
	    start_attach("slow", fDir.Path().string(), Environment(), "1", "400000");
	exit_status(*slow);
	const int status = exit_status(*early);
	exit_status(*serve);

	const std::string out = early->Output();
	const std::string errors = early->Errors();
	long long moved = -1;
	const size_t at = out.find("moved later by ");
	ASSERT_NE(at, std::string::npos) << out << errors;
	sscanf(out.c_str() + at, "moved later by %lld us", &moved);
	// About what the slower consumer needs beyond the first one's latency.
	EXPECT_GT(moved, 300000) << out;
	EXPECT_LT(moved, 600000) << out;
	EXPECT_NE(errors.find("no buffer was missing there"), std::string::npos)
	    << errors;
	if (dropped_late(*serve) == 0) {
		EXPECT_EQ(status, 0) << out << errors;
		EXPECT_NE(out.find(" 0 gaps, 0 missing"), std::string::npos) << out;
	}
}

TEST_F(MediaServerTest,
       AConsumerStoppedForSixSecondsIsLetGoAndCostsTheOthersNothing) {
	std::unique_ptr<ChildProcess> serve =
	    start_serving(fDir.Path().string(), Environment(), "12");
	ASSERT_NE(serve->Errors().find("published as tone"), std::string::npos)
	    << serve->Errors();
	std::unique_ptr<ChildProcess> running =
	    start_attach("running", fDir.Path().string(), Environment(), "9");
	std::unique_ptr<ChildProcess> stopped =
	    start_attach("stopped", fDir.Path().string(), Environment(), "9");
	ASSERT_TRUE(wait_until([&] {
		return running->Errors().find("attached to tone") != std::string::npos &&
		       stopped->Errors().find("attached to tone") != std::string::npos;
	})) << running->Errors() << stopped->Errors();
	snooze(1000000);
	stopped->Signal(SIGSTOP);
	snooze(6000000);
	stopped->Signal(SIGCONT);

	// The stopped one says that it was let go and that it lost the stream.
	EXPECT_EQ(exit_status(*stopped), 4) << stopped->Errors();
	EXPECT_NE(stopped->Errors().find("let this consumer go"), std::string::npos)
	    << stopped->Errors();
	// The other got every buffer from its first one on, and so did the
	// serving job's own sink.
	expect_served_everything(*serve);
	expect_every_buffer(*serve, *running);
	// Let go within the documented second (and what one more buffer adds).
	const std::string errors = serve->Errors();
	const size_t line = errors.find("Velmor: let go of output");
	ASSERT_NE(line, std::string::npos) << errors;
	int waited = 0;
	ASSERT_EQ(sscanf(errors.c_str() + errors.find("took no buffer for", line),
	                 "took no buffer for %d ms", &waited),
	          1);
	EXPECT_GE(waited, 1000);
	EXPECT_LT(waited, 1200);
	// Its summary says so, and that the running one missed nothing.
	const std::string out = serve->Output();
	const std::string letGo = output_line(out, stopped->Pid());
	EXPECT_NE(letGo.find("let go by the node"), std::string::npos) << out;
	EXPECT_GT(sent_and_skipped(letGo).second, 0) << letGo;
	const std::string kept = output_line(out, running->Pid());
	EXPECT_NE(kept.find("disconnected by its consumer"), std::string::npos)
	    << out;
	if (dropped_late(*serve) == 0) {
		EXPECT_EQ(sent_and_skipped(kept).second, 0) << kept;
	}
}

// Another process wrote garbage over the ring of the serving node's own
// control port: the node's thread finds the ring broken and stops, and the
// serving job ends with the stream lost, long before its --seconds, saying
// what happened.
TEST_F(MediaServerTest, GarbageOverTheServingNodesControlRingEndsTheRunWithAnError) {
	std::unique_ptr<ChildProcess> serve =
	    start_serving(fDir.Path().string(), Environment(), "30");
	ASSERT_NE(serve->Errors().find("published as tone"), std::string::npos)
	    << serve->Errors();
	ChildProcess& scribbler = Peer("scribbler", {"scribble", "tone"});
	ASSERT_EQ(scribbler.WaitForLine("scribbled"), "scribbled")
	    << scribbler.Errors();
	const bigtime_t scribbled = system_time();
	int status = 0;
	ASSERT_TRUE(serve->Wait(kDeadline, &status)) << serve->Errors();
	// Well before the 30 s the stream would otherwise run.
	EXPECT_LT(system_time() - scribbled, 15000000);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 4) << serve->Errors();
	const std::string errors = serve->Errors();
	EXPECT_NE(errors.find("mediakit: node \"Velmor\": its control port"),
	          std::string::npos)
	    << errors;
	EXPECT_NE(errors.find("velmor-run: the Velmor node stopped: its control "
	                      "port was damaged"),
	          std::string::npos)
	    << errors;
}

class SimultaneousAttach : public MediaServerTest,
                           public testing::WithParamInterface<int> {};

TEST_P(SimultaneousAttach, ConsumersAttachingAtOnceAllConnectAndMissNothing) {
	std::unique_ptr<ChildProcess> serve =
	    start_serving(fDir.Path().string(), Environment(), "6", "1000000");
	ASSERT_NE(serve->Errors().find("published as tone"), std::string::npos)
	    << serve->Errors();
	std::vector<std::unique_ptr<ChildProcess>> attaches;
	for (int i = 0; i < GetParam(); i++)
		// A second of latency: sixteen processes starting at once on a
		// loaded machine may each wait long for a processor.
		attaches.push_back(start_attach("attach" + std::to_string(i),
		                                fDir.Path().string(), Environment(),
		                                "2", "1000000"));
	expect_served_everything(*serve);
	for (auto& attach : attaches) {
		SCOPED_TRACE(attach->Errors());
		EXPECT_NE(attach->Errors().find("attached to tone"), std::string::npos);
		// Seventeen programs slowed down tenfold by a sanitizer may keep
		// one of them from its buffers for longer than its group lasts:
		// there, connecting is what is checked, and that a loss is told.
		if (VELMOR_SANITIZED) {
			const int status = exit_status(*attach);
			EXPECT_TRUE(status == 0 ||
			            (status == 4 && attach->Errors().find("missing in") !=
			                                std::string::npos));
		} else {
			expect_every_buffer(*serve, *attach);
		}
	}
}

INSTANTIATE_TEST_SUITE_P(MediaServerTest, SimultaneousAttach,
                         testing::Values(4, 16));

// attach ends with its stream, however the serving program ends, and keeps
// what it recorded.
TEST_F(MediaServerTest, AttachEndsWithinASecondOfItsServingProgram) {
	const struct {
		const char* name;
		int signal; // 0: the serving program ends of itself
	} cases[] = {{"end", 0}, {"SIGTERM", SIGTERM}, {"SIGKILL", SIGKILL}};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.name);
		// Long enough that a loaded machine starts the attach well within
		// the stream.
		std::unique_ptr<ChildProcess> serve =
		    start_serving(fDir.Path().string(), Environment(), "5");
		ASSERT_NE(serve->Errors().find("published as tone"), std::string::npos)
		    << serve->Errors();
		const std::string path = fDir / (std::string(c.name) + ".wav");
		ChildProcess attach(std::string("attach-") + c.name,
		                    {VELMOR_RUN_PATH, "attach", "tone", "--output",
		                     path, "--seconds", "30"},
		                    fDir.Path().string(), Environment());
		ASSERT_TRUE(wait_until([&] {
			return attach.Errors().find("attached to tone") != std::string::npos;
		})) << attach.Errors();
		snooze(1000000);
		if (c.signal != 0)
			serve->Signal(c.signal);
		ASSERT_TRUE(serve->Wait(kDeadline));
		// Within a second; the sanitizers slow the teardown down.
		int status = 0;
		ASSERT_TRUE(attach.Wait(VELMOR_SANITIZED ? 5000000 : 1000000, &status))
		    << attach.Errors();
		// 0, unless a loaded machine made the serving node drop a buffer as
		// late: then attach saw the gap, and says so with status 4.
		const bool gap =
		    attach.Errors().find("buffers missing in") != std::string::npos;
		EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == (gap ? 4 : 0))
		    << attach.Errors();
		EXPECT_NE(attach.Errors().find("tone is gone"), std::string::npos)
		    << attach.Errors();
		std::string error;
		std::unique_ptr<SoundFileReader> file =
		    SoundFileReader::Open(path, &error);
		ASSERT_TRUE(file != nullptr) << error;
		EXPECT_GT(file->Frames(), 0);
	}
}

TEST_F(MediaServerTest, AttachOntoAFullDiskEndsAtTheFirstFailedWriteWithStatus3) {
	std::unique_ptr<ChildProcess> serve =
	    start_serving(fDir.Path().string(), Environment(), "8");
	ASSERT_NE(serve->Errors().find("published as tone"), std::string::npos)
	    << serve->Errors();
	// A file-size limit of 256 KiB fails a write under a second in.
	const std::string path = fDir / "full.wav";
	const std::string command = std::string("trap '' XFSZ; ulimit -f 512; exec ") +
	                            VELMOR_RUN_PATH + " attach tone --output " +
	                            path + " --seconds 30";
	const bigtime_t began = system_time();
	ChildProcess attach("attach-full", {"/bin/sh", "-c", command},
	                    fDir.Path().string(), Environment());
	EXPECT_EQ(exit_status(attach), 3) << attach.Errors();
	EXPECT_LT(system_time() - began, 10000000);
	EXPECT_NE(attach.Errors().find("cannot write " + path), std::string::npos)
	    << attach.Errors();
	EXPECT_FALSE(std::filesystem::exists(path));
	serve->Signal(SIGTERM);
	EXPECT_TRUE(serve->Wait(kDeadline));
}

} // namespace
