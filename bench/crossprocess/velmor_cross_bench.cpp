// velmor-cross-bench: the hand-off of buffers from a Velmor node to 8
// consumers of 4 KiB buffers, with the consumers in the node's process
// (all in one process) and with each consumer in a process of its own
// (through the media server), as fast as the graph takes them. Prints
// both rates, their ratio, and how many buffers a consumer in another
// process saw outside the group's shared memory (a copy): none is the aim.
//
// How the copies are counted: every consumer process checks that the
// address of each buffer's data lies inside a mapping of the group's memfd
// ("/memfd:velmor buffer group" in /proc/self/maps), that is, it reads the
// very bytes the producer wrote, and it checks every byte of every buffer
// against the pattern the producer wrote into that buffer, and that the
// buffers come in the order sent, none missing, none twice. The consumers in
// the node's process are checked the same way.
//
// Usage: velmor-cross-bench [--buffers N]. It starts a media server of its
// own in a private runtime folder, and consumer processes of itself.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "MediaRoster.h"
#include "MediaServices.h"
#include "OS.h"
#include "TestNodes.h"
#include "Velmor.h"

extern char** environ;

namespace {

constexpr int32 kConsumers = 8;
constexpr size_t kBufferBytes = 4096;
constexpr bigtime_t kBase = bigtime_t(1) << 42;
constexpr bigtime_t kDeadline = 30000000;

// A consumer that checks, for every buffer, where its bytes live and what
// they are.
class CheckingConsumer : public TestConsumer {
public:
	explicit CheckingConsumer(bool expectShared)
	    : BMediaNode("bench consumer"), TestConsumer("bench consumer"),
	      fExpectShared(expectShared) {}

	void BufferReceived(BBuffer* buffer) override {
		const uintptr_t at = reinterpret_cast<uintptr_t>(buffer->Data());
		if (fExpectShared && !InShared(at, buffer->Size()))
			fCopies++;
		// A buffer is right when it is the next one in order (no gap, no
		// repeat), whole, and every one of its bytes is the producer's.
		const int64 index = buffer->Header()->start_time - kBase;
		bool right = index == fCount.load(std::memory_order_relaxed) &&
		             buffer->SizeUsed() == kBufferBytes;
		const uint8* bytes = static_cast<const uint8*>(buffer->Data());
		for (size_t i = 0; right && i < buffer->SizeUsed(); i++)
			right = bytes[i] == test_pattern_byte(int32(index), i);
		if (!right)
			fWrong++;
		fCount++;
		TestConsumer::BufferReceived(buffer);
	}

	int64 Count() const { return fCount.load(); }
	int64 Copies() const { return fCopies.load(); }
	int64 Wrong() const { return fWrong.load(); }

private:
	// Whether [at, at + size) lies in a memfd mapping of a buffer group.
	bool InShared(uintptr_t at, size_t size) {
		for (int pass = 0; pass < 2; pass++) {
			for (const auto& range : fShared)
				if (at >= range.first && at + size <= range.second)
					return true;
			if (pass == 0)
				ReadMaps();
		}
		return false;
	}

	void ReadMaps() {
		fShared.clear();
		std::ifstream maps("/proc/self/maps");
		std::string line;
		while (std::getline(maps, line)) {
			if (line.find("/memfd:velmor buffer group") == std::string::npos)
				continue;
			unsigned long from = 0, to = 0;
			if (sscanf(line.c_str(), "%lx-%lx", &from, &to) == 2)
				fShared.emplace_back(from, to);
		}
	}

	bool fExpectShared;
	std::vector<std::pair<uintptr_t, uintptr_t>> fShared;
	std::atomic<int64> fCount{0};
	std::atomic<int64> fCopies{0};
	std::atomic<int64> fWrong{0};
};

bool wait_for(const std::function<bool()>& condition) {
	const bigtime_t until = system_time() + kDeadline;
	while (!condition()) {
		if (system_time() > until)
			return false;
		snooze(200);
	}
	return true;
}

// Pushes `count` numbered buffers through producer -> node; returns the
// seconds it took until `done()`.
double push(TestProducer* producer, int32 count,
            const std::function<bool()>& done) {
	const bigtime_t start = system_time();
	for (int32 i = 0; i < count; i++) {
		buffer_plan plan;
		plan.data = test_pattern(i, kBufferBytes);
		plan.start_time = kBase + i;
		if (producer->Send(plan) != B_OK) {
			fprintf(stderr, "velmor-cross-bench: buffer %d not sent\n",
			        int(i));
			return -1;
		}
	}
	if (!wait_for(done))
		return -1;
	return double(system_time() - start) / 1e6;
}

struct source_graph {
	TestProducer* producer = nullptr;
	Velmor* node = nullptr;
	media_output output;
	media_input input;

	bool Build() {
		producer = new TestProducer("bench source", kBufferBytes, 16);
		node = new Velmor(nullptr);
		return test_register(producer) == B_OK && test_register(node) == B_OK &&
		       test_connect(producer->Node(), node->Node(), &output, &input) ==
		           B_OK;
	}
	void TearDown() {
		test_disconnect(output, input);
		test_release(producer);
		test_release(node);
	}
};

double in_process(int32 count) {
	source_graph graph;
	if (!graph.Build())
		return -1;
	std::vector<CheckingConsumer*> consumers;
	std::vector<media_output> outputs;
	std::vector<media_input> inputs;
	for (int32 i = 0; i < kConsumers; i++) {
		CheckingConsumer* consumer = new CheckingConsumer(false);
		media_output output;
		media_input input;
		if (test_register(consumer) != B_OK ||
		    test_connect(graph.node->Node(), consumer->Node(), &output,
		                 &input) != B_OK)
			return -1;
		consumers.push_back(consumer);
		outputs.push_back(output);
		inputs.push_back(input);
	}
	double seconds = push(graph.producer, count, [&] {
		for (CheckingConsumer* consumer : consumers)
			if (consumer->Count() < count)
				return false;
		return true;
	});
	for (CheckingConsumer* consumer : consumers)
		if (consumer->Wrong() != 0) {
			fprintf(stderr, "velmor-cross-bench: %lld buffers not as sent in "
			        "one process\n", static_cast<long long>(consumer->Wrong()));
			seconds = -1;
		}
	for (size_t i = 0; i < consumers.size(); i++) {
		test_disconnect(outputs[i], inputs[i]);
		test_release(consumers[i]);
	}
	graph.TearDown();
	return seconds;
}

// A consumer process: attaches to the node published as `name`, takes
// `count` buffers and prints "done COUNT copies C wrong W".
int consumer_process(const char* name, int32 count) {
	if (use_media_server() != B_OK)
		return 1;
	media_node_info info;
	if (find_published_media_node(name, &info) != B_OK)
		return 1;
	media_node node;
	node.node = info.node;
	node.port = info.port;
	node.kind = info.kinds;
	CheckingConsumer* consumer = new CheckingConsumer(true);
	media_output output;
	media_input input;
	if (test_register(consumer) != B_OK)
		return 1;
	// The consumers attach at the same time, to the one open output each
	// time: whoever finds it taken tries the next.
	status_t status = B_ERROR;
	for (int attempt = 0; attempt < 200 && status != B_OK; attempt++) {
		status = test_connect(node, consumer->Node(), &output, &input);
		if (status != B_OK)
			snooze(5000);
	}
	if (status != B_OK)
		return 1;
	bool all = wait_for([&] { return consumer->Count() >= count; });
	printf("done %lld copies %lld wrong %lld\n",
	       static_cast<long long>(consumer->Count()),
	       static_cast<long long>(consumer->Copies()),
	       static_cast<long long>(consumer->Wrong()));
	fflush(stdout);
	test_disconnect(output, input);
	test_release(consumer);
	return all && consumer->Copies() == 0 && consumer->Wrong() == 0 ? 0 : 1;
}

pid_t spawn(const std::vector<std::string>& argv, const char* out) {
	std::vector<char*> args;
	for (const std::string& arg : argv)
		args.push_back(const_cast<char*>(arg.c_str()));
	args.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	if (out != nullptr)
		posix_spawn_file_actions_addopen(&actions, 1, out,
		                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	pid_t pid = -1;
	if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) !=
	    0)
		pid = -1;
	posix_spawn_file_actions_destroy(&actions);
	return pid;
}

double cross_process(const char* self, int32 count, int64* outCopies,
                     bool* outAllOk) {
	char dir[] = "/tmp/velmor-cross-bench-XXXXXX";
	if (mkdtemp(dir) == nullptr)
		return -1;
	setenv("XDG_RUNTIME_DIR", dir, 1);
	pid_t server = spawn({VELMOR_MEDIA_SERVER_PATH}, nullptr);
	status_t status = B_ERROR;
	for (int i = 0; i < 250 && status != B_OK; i++) {
		snooze(20000);
		status = use_media_server();
	}
	if (status != B_OK)
		return -1;

	source_graph graph;
	if (!graph.Build() || publish_media_node(graph.node->ID(), "bench") != B_OK)
		return -1;
	std::vector<pid_t> consumers;
	std::vector<std::string> outputs;
	for (int32 i = 0; i < kConsumers; i++) {
		outputs.push_back(std::string(dir) + "/consumer" + std::to_string(i));
		consumers.push_back(spawn({self, "--consumer", "bench",
		                           std::to_string(count)},
		                          outputs.back().c_str()));
	}
	// Every consumer is attached before the first buffer goes.
	wait_for([] {
		media_server_counts counts;
		return get_media_server_counts(&counts) == B_OK &&
		       counts.connections >= kConsumers + 1;
	});
	int32 finished = 0;
	double seconds = push(graph.producer, count, [&] {
		for (pid_t& pid : consumers) {
			int ignored;
			if (pid > 0 && waitpid(pid, &ignored, WNOHANG) == pid) {
				pid = -1;
				finished++;
			}
		}
		return finished == kConsumers;
	});
	*outCopies = 0;
	*outAllOk = true;
	for (const std::string& path : outputs) {
		std::ifstream in(path);
		long long got = 0, copies = 0, wrong = 0;
		bool found = false;
		std::string line;
		while (std::getline(in, line))
			found = found || sscanf(line.c_str(), "done %lld copies %lld wrong %lld",
			                        &got, &copies, &wrong) == 3;
		if (!found || got < count || wrong != 0)
			*outAllOk = false;
		*outCopies += copies;
	}
	graph.TearDown();
	kill(server, SIGTERM);
	int ignored;
	waitpid(server, &ignored, 0);
	std::string remove = std::string("rm -rf ") + dir;
	(void)system(remove.c_str());
	return seconds;
}

} // namespace

int main(int argc, char** argv) {
	if (argc == 4 && strcmp(argv[1], "--consumer") == 0)
		return consumer_process(argv[2], atoi(argv[3]));
	int32 count = 20000;
	if (argc == 3 && strcmp(argv[1], "--buffers") == 0)
		count = atoi(argv[2]);

	// In one process first: this process uses its own media services until
	// it asks for the server, which it can do only before its first port.
	// So the in-process figure comes from a child of this program.
	if (argc == 3 && strcmp(argv[1], "--in-process") == 0) {
		count = atoi(argv[2]);
		double seconds = in_process(count);
		printf("seconds %.6f\n", seconds);
		return seconds > 0 ? 0 : 1;
	}
	char out[] = "/tmp/velmor-cross-bench-in-XXXXXX";
	int fd = mkstemp(out);
	close(fd);
	pid_t child = spawn({argv[0], "--in-process", std::to_string(count)}, out);
	int status = 0;
	waitpid(child, &status, 0);
	double inProcess = -1;
	{
		std::ifstream in(out);
		std::string line;
		while (std::getline(in, line))
			sscanf(line.c_str(), "seconds %lf", &inProcess);
	}
	unlink(out);

	int64 copies = -1;
	bool allOk = false;
	double crossProcess = cross_process(argv[0], count, &copies, &allOk);
	if (inProcess <= 0 || crossProcess <= 0) {
		fprintf(stderr, "velmor-cross-bench: a run failed\n");
		return 1;
	}
	printf("velmor-cross-bench: %d outputs x %zu B, %d buffers\n",
	       int(kConsumers), kBufferBytes, int(count));
	printf("  in one process:      %8.0f buffers/s\n", count / inProcess);
	printf("  consumers apart:     %8.0f buffers/s (%.2fx the time)\n",
	       count / crossProcess, crossProcess / inProcess);
	printf("  copies between processes: %lld; every byte as sent: %s\n",
	       static_cast<long long>(copies), allOk ? "yes" : "NO");
	return allOk && copies == 0 ? 0 : 1;
}
