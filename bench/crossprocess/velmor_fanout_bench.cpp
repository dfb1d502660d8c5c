// velmor-fanout-bench: one stream fanned out to N consumers, each in a
// process of its own, in real time at 128 frames and 48 kHz, in the same
// run, three ways:
//   JACK      jackd -d dummy, a source client with one output port connected
//             to N sink clients' input ports;
//   PipeWire  the same clients under pw-jack, on a pipewire daemon of the
//             benchmark's own (a private runtime folder and configuration:
//             a dummy driver, no session manager, no real-time module);
//   velmor    velmor-media-server, velmor-run serve --null 0 (no sink of
//             its own, as the JACK source has none) and N x velmor-run
//             attach --null 1;
// a fourth, velmor in the JACK graph: the JACK clients, with velmor-run
// recording the source's port and playing it to the N sinks' ports; and a
// fifth, velmor-normal: velmor's programs again, kept at normal scheduling
// as the JACK and PipeWire rows are (velmor-run otherwise runs its loopers
// under SCHED_FIFO where it may, and waking real-time threads costs the
// kernel more: on a virtual machine, rescheduling interrupts).
// It prints, for each, the processor time of all of its processes together
// (server included) per second of stream, measured from /proc over a window
// that starts once every consumer is connected.
//
// Every JACK and PipeWire sink hashes every byte it gets with XXH3 and
// checks that each period carries the frames that follow the last period's
// (the source writes each frame's own number): a period that does not is a
// gap. velmor-run attach hashes every byte and counts the gaps in the start
// times of the buffers it got.
//
// Usage: velmor-fanout-bench [--outputs N,N...] [--seconds S]
//                            [--only jack,jack-velmor,pipewire,velmor,
//                                    velmor-normal]
// Children: --source SERVER N and --sink SERVER INDEX (libjack clients).
//
// Threads: the main thread starts and watches the processes; a client's
// process callback runs on its JACK thread and only touches its own state.
#include <jack/jack.h>
#include <xxhash.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kRate = 48000;
constexpr int kPeriod = 128;
constexpr int64_t kNumberSpan = int64_t(1) << 23;
constexpr const char* kSourceClient = "fan-source";

// Frame numbers travel as (n mod 2^23 + 1) / 2^24: exact in a float, never 0.
float number_sample(int64_t frame) {
	return float(frame % kNumberSpan + 1) / float(int64_t(1) << 24);
}

int64_t sample_number(float sample) {
	return std::lround(double(sample) * double(int64_t(1) << 24)) - 1;
}

void quiet(const char*) {}

std::atomic<bool> sStop{false};

void on_signal(int) {
	sStop.store(true);
}

jack_client_t* open_client(const std::string& server, const std::string& name) {
	jack_set_error_function(quiet);
	jack_set_info_function(quiet);
	jack_status_t status;
	return jack_client_open(name.c_str(),
	                        static_cast<jack_options_t>(JackNoStartServer |
	                                                    JackServerName |
	                                                    JackUseExactName),
	                        &status, server.c_str());
}

// #pragma mark - the clients

struct source_client {
	jack_client_t* client = nullptr;
	jack_port_t* port = nullptr;
	int64_t next = 0;
};

int source_process(jack_nframes_t frames, void* arg) {
	source_client* self = static_cast<source_client*>(arg);
	float* out = static_cast<float*>(jack_port_get_buffer(self->port, frames));
	for (jack_nframes_t i = 0; i < frames; i++)
		out[i] = number_sample(self->next + i);
	self->next += frames;
	return 0;
}

struct sink_client {
	jack_port_t* port = nullptr;
	XXH3_state_t* hash = nullptr;
	int64_t expected = -1;
	std::atomic<int64_t> periods{0};
	std::atomic<int64_t> gaps{0};
};

int sink_process(jack_nframes_t frames, void* arg) {
	sink_client* self = static_cast<sink_client*>(arg);
	const float* in =
	    static_cast<const float*>(jack_port_get_buffer(self->port, frames));
	XXH3_64bits_update(self->hash, in, frames * sizeof(float));
	if (in[0] == 0.0f && self->expected < 0)
		return 0; // not connected yet
	const int64_t first = sample_number(in[0]);
	const int64_t last = sample_number(in[frames - 1]);
	if (self->expected >= 0 &&
	    (first != self->expected ||
	     last != (first + int64_t(frames) - 1) % kNumberSpan))
		self->gaps.fetch_add(1, std::memory_order_relaxed);
	self->expected = (last + 1) % kNumberSpan;
	self->periods.fetch_add(1, std::memory_order_relaxed);
	return 0;
}

void wait_for_signal() {
	signal(SIGTERM, on_signal);
	signal(SIGINT, on_signal);
	while (!sStop.load())
		usleep(20000);
}

// Registers the output port, waits for the N sinks' ports and connects them.
int run_source(const std::string& server, int sinks) {
	source_client self;
	self.client = open_client(server, kSourceClient);
	if (self.client == nullptr) {
		fprintf(stderr, "velmor-fanout-bench: source: no server\n");
		return 1;
	}
	self.port = jack_port_register(self.client, "out", JACK_DEFAULT_AUDIO_TYPE,
	                               JackPortIsOutput, 0);
	jack_set_process_callback(self.client, source_process, &self);
	if (self.port == nullptr || jack_activate(self.client) != 0)
		return 1;
	const std::string from = std::string(kSourceClient) + ":out";
	for (int i = 0; i < sinks; i++) {
		const std::string to = "fan-sink-" + std::to_string(i) + ":in";
		bool connected = false;
		for (int attempt = 0; attempt < 1000 && !connected; attempt++) {
			connected =
			    jack_connect(self.client, from.c_str(), to.c_str()) == 0;
			if (!connected)
				usleep(20000);
		}
		if (!connected) {
			fprintf(stderr, "velmor-fanout-bench: cannot connect %s\n",
			        to.c_str());
			return 1;
		}
	}
	printf("connected %d\n", sinks);
	fflush(stdout);
	wait_for_signal();
	jack_deactivate(self.client);
	jack_client_close(self.client);
	return 0;
}

int run_sink(const std::string& server, int index) {
	sink_client self;
	self.hash = XXH3_createState();
	XXH3_64bits_reset(self.hash);
	jack_client_t* client =
	    open_client(server, "fan-sink-" + std::to_string(index));
	if (client == nullptr) {
		fprintf(stderr, "velmor-fanout-bench: sink: no server\n");
		return 1;
	}
	self.port = jack_port_register(client, "in", JACK_DEFAULT_AUDIO_TYPE,
	                               JackPortIsInput, 0);
	jack_set_process_callback(client, sink_process, &self);
	if (self.port == nullptr || jack_activate(client) != 0)
		return 1;
	wait_for_signal();
	jack_deactivate(client);
	jack_client_close(client);
	printf("periods %" PRId64 " gaps %" PRId64 " checksum %016" PRIx64 "\n",
	       self.periods.load(), self.gaps.load(),
	       uint64_t(XXH3_64bits_digest(self.hash)));
	XXH3_freeState(self.hash);
	return 0;
}

// #pragma mark - processes

double now_s() {
	return std::chrono::duration<double>(
	           std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

struct child {
	pid_t pid = -1;
	std::string out;
};

child spawn(const std::vector<std::string>& argv,
            const std::vector<std::string>& extraEnv, const std::string& out) {
	std::vector<std::string> environment = extraEnv;
	for (char** entry = environ; *entry != nullptr; entry++)
		environment.push_back(*entry);
	std::vector<char*> envp;
	for (std::string& entry : environment)
		envp.push_back(entry.data());
	envp.push_back(nullptr);
	std::vector<char*> args;
	for (const std::string& arg : argv)
		args.push_back(const_cast<char*>(arg.c_str()));
	args.push_back(nullptr);
	posix_spawn_file_actions_t actions;
	posix_spawn_file_actions_init(&actions);
	posix_spawn_file_actions_addopen(&actions, 1, out.c_str(),
	                                 O_WRONLY | O_CREAT | O_TRUNC, 0600);
	posix_spawn_file_actions_adddup2(&actions, 1, 2);
	child result;
	result.out = out;
	if (posix_spawnp(&result.pid, args[0], &actions, nullptr, args.data(),
	                 envp.data()) != 0)
		result.pid = -1;
	posix_spawn_file_actions_destroy(&actions);
	return result;
}

// Processor seconds a process and all its threads (living or ended) used.
double cpu_seconds(pid_t pid) {
	std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
	std::string text((std::istreambuf_iterator<char>(stat)),
	                 std::istreambuf_iterator<char>());
	const size_t close = text.rfind(')');
	if (close == std::string::npos)
		return 0;
	std::istringstream fields(text.substr(close + 2));
	std::string field;
	unsigned long long utime = 0, stime = 0;
	// Fields after the name start at 3 (state); utime is 14, stime 15.
	for (int i = 3; i <= 15 && fields >> field; i++) {
		if (i == 14)
			utime = strtoull(field.c_str(), nullptr, 10);
		if (i == 15)
			stime = strtoull(field.c_str(), nullptr, 10);
	}
	return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double cpu_of(const std::vector<child>& children) {
	double sum = 0;
	for (const child& c : children)
		if (c.pid > 0)
			sum += cpu_seconds(c.pid);
	return sum;
}

void stop(std::vector<child>& children, int sig = SIGTERM) {
	for (child& c : children)
		if (c.pid > 0)
			kill(c.pid, sig);
	for (child& c : children) {
		if (c.pid <= 0)
			continue;
		const double until = now_s() + 10;
		int status = 0;
		while (waitpid(c.pid, &status, WNOHANG) == 0) {
			if (now_s() > until) {
				kill(c.pid, SIGKILL);
				waitpid(c.pid, &status, 0);
				break;
			}
			usleep(10000);
		}
		c.pid = -1;
	}
}

std::string read_file(const std::string& path) {
	std::ifstream in(path);
	return std::string((std::istreambuf_iterator<char>(in)),
	                   std::istreambuf_iterator<char>());
}

bool wait_for_text(const std::string& path, const std::string& text,
                   double seconds) {
	const double until = now_s() + seconds;
	while (now_s() < until) {
		if (read_file(path).find(text) != std::string::npos)
			return true;
		usleep(20000);
	}
	return false;
}

struct row {
	std::string what;
	int outputs = 0;
	double cpu_per_s = 0;
	double server_per_s = 0;
	int64_t periods = 0;
	int64_t gaps = 0;
	bool ok = false;
	std::string note;
};

// #pragma mark - the ways

struct bench_setup {
	std::string self;
	std::string dir;
	double seconds = 10;
	double warmup = 1.5;
};

// The JACK clients (under `wrapper`, if any) against a server already
// running; fills the row from their figures.
// With `throughVelmor`, the source's port is connected to none of them:
// velmor-run records it through Velmor and plays it to all N, as one more
// client of the server.
void run_clients(const bench_setup& setup, const std::string& server,
                 const std::vector<std::string>& wrapper,
                 const std::vector<std::string>& env, child serverProcess,
                 int outputs, bool throughVelmor, row* out) {
	std::vector<child> sinks;
	for (int i = 0; i < outputs; i++) {
		std::vector<std::string> argv = wrapper;
		argv.insert(argv.end(),
		            {setup.self, "--sink", server, std::to_string(i)});
		sinks.push_back(
		    spawn(argv, env, setup.dir + "/sink" + std::to_string(i) + ".out"));
	}
	std::vector<std::string> argv = wrapper;
	argv.insert(argv.end(), {setup.self, "--source", server,
	                         std::to_string(throughVelmor ? 0 : outputs)});
	std::vector<child> source = {spawn(argv, env, setup.dir + "/source.out")};
	if (!wait_for_text(source[0].out, "connected", 30)) {
		out->note = "the source did not connect: " + read_file(source[0].out);
		stop(source);
		stop(sinks);
		return;
	}
	std::vector<child> velmor;
	if (throughVelmor) {
		std::vector<std::string> args = {VELMOR_RUN_PATH,
		                                 "--quiet",
		                                 "--jack-server",
		                                 server,
		                                 "--input",
		                                 std::string("jack:") + kSourceClient +
		                                     ":out",
		                                 "--frames-per-buffer",
		                                 std::to_string(kPeriod)};
		for (int i = 0; i < outputs; i++) {
			args.push_back("--output");
			args.push_back("jack:fan-sink-" + std::to_string(i) + ":in");
		}
		velmor.push_back(spawn(args, env, setup.dir + "/velmor-run.out"));
		// Until velmor-run has connected its ports and the stream runs.
		std::this_thread::sleep_for(std::chrono::seconds(2));
		int status = 0;
		if (velmor[0].pid <= 0 ||
		    waitpid(velmor[0].pid, &status, WNOHANG) != 0) {
			out->note =
			    "velmor-run ended: " + read_file(setup.dir + "/velmor-run.out");
			velmor[0].pid = -1;
			stop(source);
			stop(sinks);
			return;
		}
	}
	std::this_thread::sleep_for(std::chrono::duration<double>(setup.warmup));
	std::vector<child> all = sinks;
	all.push_back(source[0]);
	all.push_back(serverProcess);
	if (throughVelmor)
		all.push_back(velmor[0]);
	const double serverBefore = cpu_seconds(serverProcess.pid);
	const double before = cpu_of(all);
	const double start = now_s();
	std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
	const double cpu = cpu_of(all) - before;
	const double serverCpu = cpu_seconds(serverProcess.pid) - serverBefore;
	const double wall = now_s() - start;
	// The sinks first, so that they count no period after the stream,
	// then velmor-run (Ctrl-C ends a recording from JACK), then the source.
	stop(sinks);
	stop(velmor, SIGINT);
	stop(source);
	out->cpu_per_s = cpu / wall;
	out->server_per_s = serverCpu / wall;
	out->ok = true;
	std::set<std::string> sums;
	for (const child& sink : sinks) {
		long long periods = -1, gaps = -1;
		char sum[32] = "";
		const std::string text = read_file(sink.out);
		const size_t at = text.find("periods ");
		if (at == std::string::npos ||
		    sscanf(text.c_str() + at, "periods %lld gaps %lld checksum %31s",
		           &periods, &gaps, sum) != 3) {
			out->ok = false;
			out->note = "a sink gave no figures: " + text;
			continue;
		}
		out->periods += periods;
		out->gaps += gaps;
		if (periods < int64_t(setup.seconds * kRate / kPeriod * 0.5)) {
			out->ok = false;
			out->note = "a sink got too few periods";
		}
	}
}

row run_jack(const bench_setup& setup, int outputs, bool throughVelmor) {
	row out;
	out.what =
	    throughVelmor ? "velmor-run in the JACK graph" : "JACK, jackd -d dummy";
	out.outputs = outputs;
	const std::string name = "velmor-fanout-" + std::to_string(getpid());
	child server =
	    spawn({"jackd", "--no-realtime", "-n", name, "-d", "dummy", "-r",
	           std::to_string(kRate), "-p", std::to_string(kPeriod)},
	          {"JACK_NO_AUDIO_RESERVATION=1"}, setup.dir + "/jackd.out");
	if (server.pid <= 0) {
		out.note = "no jackd";
		return out;
	}
	// The server is up once a client can open.
	bool up = false;
	for (int i = 0; i < 200 && !up; i++) {
		jack_client_t* probe = open_client(name, "fan-probe");
		up = probe != nullptr;
		if (probe != nullptr)
			jack_client_close(probe);
		else
			usleep(50000);
	}
	std::vector<child> servers = {server};
	if (!up) {
		out.note = "jackd did not start: " + read_file(server.out);
		stop(servers);
		return out;
	}
	run_clients(setup, name, {}, {}, server, outputs, throughVelmor, &out);
	stop(servers);
	return out;
}

const char* const kPipeWireConf = R"(context.properties = {
    core.daemon = true
    core.name = pipewire-0
    default.clock.rate = 48000
    default.clock.quantum = 128
    default.clock.min-quantum = 128
    default.clock.max-quantum = 128
    support.dbus = false
    mem.mlock-all = false
    log.level = 1
}
context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.* = support/libspa-support
}
context.modules = [
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = spa-node-factory
        args = {
            factory.name = support.node.driver
            node.name = Dummy-Driver
            node.group = pipewire.dummy
            priority.driver = 20000
        }
    }
]
)";

row run_pipewire(const bench_setup& setup, int outputs) {
	row out;
	out.what = "PipeWire, pw-jack";
	out.outputs = outputs;
	const std::string runtime = setup.dir + "/pipewire";
	mkdir(runtime.c_str(), 0700);
	const std::string conf = runtime + "/bench.conf";
	{
		std::ofstream file(conf);
		file << kPipeWireConf;
	}
	const std::vector<std::string> env = {
	    "PIPEWIRE_RUNTIME_DIR=" + runtime, "XDG_RUNTIME_DIR=" + runtime,
	    "PIPEWIRE_QUANTUM=" + std::to_string(kPeriod) + "/" +
	        std::to_string(kRate),
	    "PIPEWIRE_LATENCY=" + std::to_string(kPeriod) + "/" +
	        std::to_string(kRate)};
	child server = spawn({"pipewire", "-c", conf}, env, runtime + "/pw.out");
	std::vector<child> servers = {server};
	if (server.pid <= 0) {
		out.note = "no pipewire";
		return out;
	}
	struct stat info;
	bool up = false;
	for (int i = 0; i < 200 && !up; i++) {
		up = stat((runtime + "/pipewire-0").c_str(), &info) == 0;
		if (!up)
			usleep(50000);
	}
	if (!up) {
		out.note = "pipewire did not start: " + read_file(server.out);
		stop(servers);
		return out;
	}
	run_clients(setup, "default", {"pw-jack"}, env, server, outputs, false,
	            &out);
	stop(servers);
	return out;
}

// The programs of velmor's rows as they are, or (`normal`) kept at normal
// scheduling, as the JACK and PipeWire rows run (jackd --no-realtime, no
// real-time module): without the right to raise their priority, velmor-run's
// loopers stay where they are. Root has that right through CAP_SYS_NICE,
// which setpriv takes away; anyone else through RLIMIT_RTPRIO.
std::vector<std::string> velmor_command(bool normal,
                                        std::vector<std::string> argv) {
	if (!normal)
		return argv;
	std::vector<std::string> wrapped =
	    geteuid() == 0
	        ? std::vector<std::string>{"setpriv", "--inh-caps=-sys_nice",
	                                   "--bounding-set=-sys_nice"}
	        : std::vector<std::string>{"prlimit", "--rtprio=0", "--"};
	wrapped.insert(wrapped.end(), argv.begin(), argv.end());
	return wrapped;
}

row run_velmor(const bench_setup& setup, int outputs, bool normal) {
	row out;
	out.what = normal ? "velmor, the same, normal sched."
	                  : "velmor, serve + N x attach";
	out.outputs = outputs;
	const std::string runtime = setup.dir + "/velmor";
	mkdir(runtime.c_str(), 0700);
	const std::vector<std::string> env = {"XDG_RUNTIME_DIR=" + runtime};
	child server =
	    spawn({VELMOR_MEDIA_SERVER_PATH}, env, runtime + "/server.out");
	std::vector<child> servers = {server};
	if (!wait_for_text(server.out, "listening", 20)) {
		out.note = "the media server did not start";
		stop(servers);
		return out;
	}
	char length[32];
	snprintf(length, sizeof(length), "%.3f",
	         setup.seconds + setup.warmup + 20 + 0.5 * outputs);
	std::vector<child> serve = {
	    spawn(velmor_command(normal, {VELMOR_RUN_PATH, "serve", "bench",
	                                  "--rate", std::to_string(kRate),
	                                  "--frames-per-buffer",
	                                  std::to_string(kPeriod), "--null", "0",
	                                  "--seconds", length}),
	          env, runtime + "/serve.out")};
	std::vector<child> attaches;
	// Each attach records for as long as it takes to attach them all, the
	// warm-up and the measured window, and a little more.
	const double recording = setup.seconds + setup.warmup + 5 + 0.5 * outputs;
	char window[32];
	snprintf(window, sizeof(window), "%.3f", recording);
	// Each attach waits until the node is published.
	for (int i = 0; i < outputs; i++) {
		const std::vector<std::string> argv =
		    velmor_command(normal, {VELMOR_RUN_PATH, "attach", "bench",
		                            "--null", "1", "--seconds", window});
		child c;
		const std::string path = runtime + "/attach" + std::to_string(i);
		for (int attempt = 0; attempt < 100; attempt++) {
			c = spawn(argv, env, path + ".out");
			if (wait_for_text(path + ".out", "attached to", 5))
				break;
			int status = 0;
			waitpid(c.pid, &status, 0);
			c.pid = -1;
			usleep(100000);
		}
		if (c.pid <= 0) {
			out.note = "an attach failed: " + read_file(path + ".out");
			stop(attaches);
			stop(serve);
			stop(servers);
			return out;
		}
		attaches.push_back(c);
	}
	std::this_thread::sleep_for(std::chrono::duration<double>(setup.warmup));
	std::vector<child> all = attaches;
	all.push_back(serve[0]);
	all.push_back(server);
	const double serverBefore = cpu_seconds(server.pid);
	const double before = cpu_of(all);
	const double start = now_s();
	std::this_thread::sleep_for(std::chrono::duration<double>(setup.seconds));
	const double cpu = cpu_of(all) - before;
	const double serverCpu = cpu_seconds(server.pid) - serverBefore;
	const double wall = now_s() - start;
	out.cpu_per_s = cpu / wall;
	out.server_per_s = serverCpu / wall;
	out.ok = true;
	// The attaches end on their own after their --seconds.
	for (child& c : attaches) {
		int status = 0;
		waitpid(c.pid, &status, 0);
		c.pid = -1;
		long long buffers = 0, bytes = 0, gaps = 0, missing = 0;
		const std::string text = "\n" + read_file(c.out);
		// The summary's line, not the line of the gaps on standard error.
		size_t at = text.find("\nchecksum 1: ");
		if (at != std::string::npos)
			at++;
		// attach exits with 4 when its sink saw gaps, and says how many.
		const bool exited = WIFEXITED(status) && (WEXITSTATUS(status) == 0 ||
		                                          WEXITSTATUS(status) == 4);
		if (!exited || at == std::string::npos ||
		    sscanf(text.c_str() + at, "checksum 1: %lld buffers, %lld bytes",
		           &buffers, &bytes) != 2) {
			out.ok = false;
			out.note = "an attach failed: " + text;
			continue;
		}
		const size_t gapsAt = text.find(" us, ", at);
		if (gapsAt == std::string::npos ||
		    sscanf(text.c_str() + gapsAt, " us, %lld gaps, %lld missing", &gaps,
		           &missing) != 2) {
			out.ok = false;
			out.note = "an attach told no gaps: " + text;
			continue;
		}
		out.periods += buffers;
		out.gaps += gaps;
	}
	stop(serve);
	stop(servers);
	return out;
}

std::vector<int> parse_list(const char* text) {
	std::vector<int> values;
	std::stringstream stream(text);
	std::string item;
	while (std::getline(stream, item, ','))
		values.push_back(atoi(item.c_str()));
	return values;
}

} // namespace

int main(int argc, char** argv) {
	if (argc == 4 && strcmp(argv[1], "--source") == 0)
		return run_source(argv[2], atoi(argv[3]));
	if (argc == 4 && strcmp(argv[1], "--sink") == 0)
		return run_sink(argv[2], atoi(argv[3]));

	std::vector<int> outputs = {8, 16};
	std::set<std::string> only = {"jack", "jack-velmor", "pipewire", "velmor",
	                              "velmor-normal"};
	bench_setup setup;
	setup.self = argv[0];
	for (int i = 1; i < argc; i++) {
		if (strcmp(argv[i], "--outputs") == 0 && i + 1 < argc) {
			outputs = parse_list(argv[++i]);
		} else if (strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
			setup.seconds = atof(argv[++i]);
		} else if (strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
			only.clear();
			std::stringstream stream(argv[++i]);
			std::string item;
			while (std::getline(stream, item, ','))
				only.insert(item);
		} else {
			fprintf(
			    stderr,
			    "usage: velmor-fanout-bench [--outputs N,N...] "
			    "[--seconds S] "
			    "[--only jack,jack-velmor,pipewire,velmor,velmor-normal]\n");
			return 2;
		}
	}
	if (setup.self.find('/') != std::string::npos) {
		char* real = realpath(argv[0], nullptr);
		if (real != nullptr) {
			setup.self = real;
			free(real);
		}
	}
	char dir[] = "/tmp/velmor-fanout-bench-XXXXXX";
	if (mkdtemp(dir) == nullptr)
		return 1;
	setup.dir = dir;

	printf("velmor-fanout-bench: one stream to N consumers in processes of "
	       "their own, real time, %d frames at %d Hz, %.1f s measured; CPU "
	       "of all processes per s of stream (server's share)\n",
	       kPeriod, kRate, setup.seconds);
	bool allOk = true;
	for (int n : outputs) {
		std::vector<row> rows;
		if (only.count("jack"))
			rows.push_back(run_jack(setup, n, false));
		if (only.count("jack-velmor"))
			rows.push_back(run_jack(setup, n, true));
		if (only.count("pipewire"))
			rows.push_back(run_pipewire(setup, n));
		if (only.count("velmor"))
			rows.push_back(run_velmor(setup, n, false));
		if (only.count("velmor-normal"))
			rows.push_back(run_velmor(setup, n, true));
		double jack = 0, pipewire = 0;
		for (const row& r : rows) {
			if (r.what.rfind("JACK", 0) == 0 && r.ok)
				jack = r.cpu_per_s;
			if (r.what.rfind("PipeWire", 0) == 0 && r.ok)
				pipewire = r.cpu_per_s;
		}
		for (const row& r : rows) {
			printf("N %2d  %-28s CPU %.4f (server %.4f)  periods %" PRId64
			       " gaps %" PRId64 "%s%s",
			       n, r.what.c_str(), r.cpu_per_s, r.server_per_s, r.periods,
			       r.gaps,
			       r.ok ? "" : "  FAILED: ", r.ok ? "" : r.note.c_str());
			if (r.ok && r.what.rfind("velmor", 0) == 0) {
				if (jack > 0)
					printf("  %.2f x JACK", r.cpu_per_s / jack);
				if (pipewire > 0)
					printf("  %.2f x PipeWire", r.cpu_per_s / pipewire);
			}
			printf("\n");
			allOk = allOk && r.ok && r.gaps == 0;
		}
		fflush(stdout);
	}
	std::string remove = std::string("rm -rf ") + dir;
	(void)system(remove.c_str());
	return allOk ? 0 : 1;
}
