// The client's connection to the media server. Any thread; a connection's
// calls overlap (one of the waiting callers reads the socket and hands the
// others their answers).
//
// Security: the socket's folder and the peer's user are checked by the
// helpers of wire/ServerLink.cpp. Shared memory is passed only as
// descriptors over this connection.

#include "transport/ServerConnection.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

std::atomic<bigtime_t> sCallTimeout{5000000};

// How long a client that started the server waits for it to answer.
constexpr bigtime_t kStartTimeout = 5000000;
// The idle time a server started by a client is given.
constexpr const char* kStartedIdleTime = "10";

// The program to start: VELMOR_MEDIA_SERVER_PATH, else beside the kit's
// library (a build tree keeps it in ../server, an installation in ../bin),
// else the one on PATH.
std::string server_program() {
	if (const char* path = getenv("VELMOR_MEDIA_SERVER_PATH"))
		if (path[0] != '\0')
			return path;
	Dl_info info;
	if (dladdr(reinterpret_cast<void*>(&server_program), &info) != 0 &&
	    info.dli_fname != nullptr) {
		std::string library = info.dli_fname;
		std::string dir = library.substr(0, library.rfind('/') + 1);
		for (const char* relative :
		     {"velmor-media-server", "../server/velmor-media-server",
		      "../bin/velmor-media-server"}) {
			std::string candidate = dir + relative;
			if (access(candidate.c_str(), X_OK) == 0)
				return candidate;
		}
	}
	return "velmor-media-server";
}

} // namespace

ServerConnection::~ServerConnection() {
	if (fSocket >= 0)
		close(fSocket);
}

void ServerConnection::SetCallTimeout(bigtime_t timeout) {
	sCallTimeout.store(timeout > 0 ? timeout : 0);
}

bool ServerConnection::IsLost() const {
	std::lock_guard<std::mutex> guard(fLock);
	return fLost;
}

status_t ServerConnection::TryConnect(const std::string& path) {
	int fd = -1;
	status_t connected = link_connect(path, &fd);
	if (connected != B_OK)
		return connected;
	if (!link_peer_is_same_user(fd, nullptr)) {
		close(fd);
		fprintf(stderr,
		        "mediakit: the media server at %s runs as another "
		        "user; not using it\n",
		        path.c_str());
		return B_NOT_ALLOWED;
	}
	fSocket = fd;
	media_server::request hello = {};
	hello.op = media_server::kHello;
	hello.value[0] = int32(media_server::kProtocolVersion);
	hello.value[1] = int32(getpid());
	media_server::reply answer;
	status_t status = Call(hello, &answer);
	if (status != B_OK) {
		close(fSocket);
		fSocket = -1;
		fLost = false;
	}
	return status;
}

status_t ServerConnection::StartServer(const std::string& dir) {
	const std::string program = server_program();
	const std::string log = dir + "/velmor-media-server.log";
	// Everything the children need is made before they are: after fork they
	// call only what is safe in a child of a threaded process.
	std::vector<char*> argv = {const_cast<char*>(program.c_str()),
	                           const_cast<char*>("--idle-time"),
	                           const_cast<char*>(kStartedIdleTime), nullptr};
	int logFd =
	    open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
	int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
	pid_t child = fork();
	if (child < 0) {
		if (logFd >= 0)
			close(logFd);
		if (nullFd >= 0)
			close(nullFd);
		return B_MEDIA_SYSTEM_FAILURE;
	}
	if (child == 0) {
		// The server leaves this process's session and is not its child,
		// so that it outlives it and is reaped by init.
		setsid();
		if (fork() != 0)
			_exit(0);
		if (nullFd >= 0)
			dup2(nullFd, 0);
		if (logFd >= 0) {
			dup2(logFd, 1);
			dup2(logFd, 2);
		}
		// Nothing else of this process goes along: a descriptor it did not
		// mark close-on-exec (the write end of a pipe someone waits on to
		// close, say) would stay open for the server's whole life.
		syscall(SYS_close_range, 3u, ~0u, 0u);
		execvp(argv[0], argv.data());
		_exit(127);
	}
	if (logFd >= 0)
		close(logFd);
	if (nullFd >= 0)
		close(nullFd);
	int ignored;
	while (waitpid(child, &ignored, 0) < 0 && errno == EINTR) {
	}
	return B_OK;
}

status_t ServerConnection::Connect() {
	std::string dir;
	status_t status = media_server_runtime_dir(&dir);
	if (status != B_OK)
		return status;
	const std::string path = media_server_socket_path(dir);
	status = TryConnect(path);
	if (status == B_OK || status == B_NOT_ALLOWED)
		return status;

	if (StartServer(dir) != B_OK)
		return B_MEDIA_SYSTEM_FAILURE;
	const bigtime_t until = system_time() + kStartTimeout;
	while (system_time() < until) {
		snooze(20000);
		status = TryConnect(path);
		if (status == B_OK || status == B_NOT_ALLOWED)
			return status;
	}
	fprintf(stderr, "mediakit: no media server answers at %s\n", path.c_str());
	return B_MEDIA_SYSTEM_FAILURE;
}

status_t ServerConnection::ConnectTo(const std::string& dir) {
	return TryConnect(media_server_socket_path(dir));
}

status_t ServerConnection::Call(media_server::request& call,
                                media_server::reply* answer, int* outFd,
                                bigtime_t timeout) {
	if (outFd != nullptr)
		*outFd = -1;
	if (timeout < 0)
		timeout = sCallTimeout.load();
	const bigtime_t deadline = system_time() + timeout;
	pending_call mine;
	std::unique_lock<std::mutex> guard(fLock);
	if (fSocket < 0 || fLost)
		return B_MEDIA_SYSTEM_FAILURE;
	call.serial = ++fSerial;
	mine.serial = call.serial;
	mine.op = call.op;
	// The server reads every request at once: a send does not wait.
	if (link_send(fSocket, &call, sizeof(call), -1) != B_OK) {
		fLost = true;
		fAnswered.notify_all();
		return B_MEDIA_SYSTEM_FAILURE;
	}
	fWaiting.push_back(&mine);
	auto leave = [&] {
		fWaiting.erase(std::find(fWaiting.begin(), fWaiting.end(), &mine));
	};
	for (;;) {
		if (mine.done) {
			leave();
			*answer = mine.answer;
			if (outFd != nullptr)
				*outFd = mine.fd;
			else if (mine.fd >= 0)
				close(mine.fd);
			return answer->status;
		}
		if (fLost) {
			leave();
			return B_MEDIA_SYSTEM_FAILURE;
		}
		const bigtime_t left = deadline - system_time();
		if (left <= 0) {
			// The server is slow, not gone: this call fails, and its
			// answer, should it come later, is told apart by its serial
			// and dropped.
			leave();
			return B_TIMED_OUT;
		}
		if (fReading) {
			// Another caller reads the socket, and hands this one its
			// answer when it comes.
			fAnswered.wait_for(guard, std::chrono::microseconds(left));
			continue;
		}
		// This caller reads, without the lock, until an answer comes or its
		// own deadline passes; then another waiting caller takes over.
		fReading = true;
		guard.unlock();
		media_server::reply got;
		int fd = -1;
		status_t status =
		    link_receive(fSocket, &got, sizeof(got), &fd, std::max(left, bigtime_t(1)));
		guard.lock();
		fReading = false;
		if (status == B_OK) {
			auto found = std::find_if(
			    fWaiting.begin(), fWaiting.end(), [&got](pending_call* each) {
				    return each->serial == got.serial && each->op == got.op;
			    });
			if (found != fWaiting.end() && !(*found)->done) {
				(*found)->answer = got;
				(*found)->fd = fd;
				(*found)->done = true;
			} else if (fd >= 0) {
				// The late answer of a call that timed out.
				close(fd);
			}
		} else if (status != B_TIMED_OUT) {
			// A server that hung up, or sent what is no answer, is gone for
			// this process.
			fLost = true;
		}
		fAnswered.notify_all();
	}
}
