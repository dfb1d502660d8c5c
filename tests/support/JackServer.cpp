// A test's own JACK server; see JackServer.h. Main thread.
#include "JackServer.h"

#include <jack/jack.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <chrono>

namespace {

// Microseconds of a monotonic clock (the helper needs nothing of the kit).
bigtime_t system_time() {
	return std::chrono::duration_cast<std::chrono::microseconds>(
	           std::chrono::steady_clock::now().time_since_epoch())
	    .count();
}

// How long a server may take to come up, and to go.
constexpr bigtime_t kStartTimeout = 20000000;
constexpr bigtime_t kStopTimeout = 10000000;

std::atomic<int> sServers{0};

void quiet(const char*) {}

// Whether a client can connect to server `name` (never starting one).
bool server_answers(const std::string& name) {
	jack_set_error_function(quiet);
	jack_set_info_function(quiet);
	jack_status_t status;
	jack_client_t* client = jack_client_open(
	    "velmor-probe",
	    static_cast<jack_options_t>(JackNoStartServer | JackServerName),
	    &status, name.c_str());
	if (client == NULL)
		return false;
	jack_client_close(client);
	return true;
}

bool wait_for_exit(pid_t pid, bigtime_t timeout, int* status) {
	bigtime_t deadline = system_time() + timeout;
	while (system_time() < deadline) {
		pid_t done = waitpid(pid, status, WNOHANG);
		if (done == pid)
			return true;
		if (done < 0 && errno != EINTR)
			return true;
		usleep(10000);
	}
	return false;
}

std::string read_file(const std::string& path) {
	std::ifstream file(path);
	std::stringstream text;
	text << file.rdbuf();
	return text.str();
}

} // namespace

JackServer::JackServer(const jack_server_options& options) : fOptions(options) {
	fName = "velmor-test-" + std::to_string(getpid()) + "-" +
	        std::to_string(sServers.fetch_add(1));
	fLog = "/tmp/" + fName + ".log";
	Start();
}

void JackServer::Start() {
	const jack_server_options& options = fOptions;
	std::vector<std::string> args = {"jackd"};
	if (!options.realtime)
		args.push_back("--no-realtime");
	args.insert(args.end(),
	            {"-n", fName, "-d", "dummy", "-r", std::to_string(options.rate),
	             "-p", std::to_string(options.period)});
	std::vector<char*> argv;
	for (std::string& arg : args)
		argv.push_back(arg.data());
	argv.push_back(NULL);
	// No desktop session to ask for the sound device. Made before the
	// fork: the child only calls what is safe after one.
	std::vector<std::string> environment = {"JACK_NO_AUDIO_RESERVATION=1"};
	for (char** entry = environ; *entry != NULL; entry++)
		environment.push_back(*entry);
	std::vector<char*> envp;
	for (std::string& entry : environment)
		envp.push_back(entry.data());
	envp.push_back(NULL);

	fPid = fork();
	if (fPid == 0) {
		// Its own process group, so that a signal to the test's group does
		// not reach it; its output goes to its log.
		setpgid(0, 0);
		int log = open(fLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (log >= 0) {
			dup2(log, STDOUT_FILENO);
			dup2(log, STDERR_FILENO);
		}
		execvpe("jackd", argv.data(), envp.data());
		_exit(127);
	}
	if (fPid < 0) {
		fFailure = "cannot fork for jackd";
		return;
	}
	bigtime_t deadline = system_time() + kStartTimeout;
	while (system_time() < deadline) {
		int status = 0;
		if (waitpid(fPid, &status, WNOHANG) == fPid) {
			fPid = -1;
			fFailure = "jackd ended at once: " + read_file(fLog);
			return;
		}
		if (server_answers(fName)) {
			fRunning = true;
			return;
		}
		usleep(50000);
	}
	fFailure = "jackd did not take clients within 20 s: " + read_file(fLog);
	kill(fPid, SIGKILL);
	int status = 0;
	wait_for_exit(fPid, kStopTimeout, &status);
	fPid = -1;
}

JackServer::~JackServer() {
	if (fPid > 0)
		Kill(SIGTERM);
	unlink(fLog.c_str());
	// Semaphores that libjack's clients of a server that died leave in
	// /dev/shm, named after the server.
	std::error_code error;
	const std::string marker = "_" + fName + "_";
	for (const auto& entry :
	     std::filesystem::directory_iterator("/dev/shm", error)) {
		std::string name = entry.path().filename().string();
		if (name.rfind("jack_sem.", 0) == 0 &&
		    name.find(marker) != std::string::npos)
			std::filesystem::remove(entry.path(), error);
	}
}

void JackServer::Kill(int signal) {
	if (fPid <= 0)
		return;
	kill(fPid, signal);
	int status = 0;
	bool clean = signal == SIGTERM;
	if (!wait_for_exit(fPid, kStopTimeout, &status)) {
		kill(fPid, SIGKILL);
		wait_for_exit(fPid, kStopTimeout, &status);
		clean = false;
	}
	fPid = -1;
	fRunning = false;
	if (!clean)
		Reclaim();
}

void JackServer::Reclaim() {
	// libjack keeps a per-user table of at most 8 servers in shared memory,
	// and frees a dead server's entry only when a server of the same name
	// starts: a killed server of a unique name would keep its entry for
	// good, and after 8 of them no server could start. One more start under
	// the name, and a clean stop, frees it.
	Start();
	if (fPid <= 0)
		return;
	kill(fPid, SIGTERM);
	int status = 0;
	if (!wait_for_exit(fPid, kStopTimeout, &status)) {
		kill(fPid, SIGKILL);
		wait_for_exit(fPid, kStopTimeout, &status);
	}
	fPid = -1;
	fRunning = false;
}

bool JackServer::WaitForPort(const std::string& port, bigtime_t timeout) const {
	if (!fRunning)
		return false;
	jack_set_error_function(quiet);
	jack_set_info_function(quiet);
	bigtime_t deadline = system_time() + timeout;
	// A server busy with other clients coming and going may turn one away
	// for a moment.
	jack_client_t* client = NULL;
	while (client == NULL && system_time() < deadline) {
		jack_status_t status;
		client = jack_client_open(
		    "velmor-watch",
		    static_cast<jack_options_t>(JackNoStartServer | JackServerName),
		    &status, fName.c_str());
		if (client == NULL)
			usleep(50000);
	}
	if (client == NULL)
		return false;
	bool found = false;
	while (!found && system_time() < deadline) {
		found = jack_port_by_name(client, port.c_str()) != NULL;
		if (!found)
			usleep(20000);
	}
	jack_client_close(client);
	return found;
}
