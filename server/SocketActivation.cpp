// Socket activation (see SocketActivation.h). The service manager passes
// the sockets as descriptors 3, 4, ... and says how many in LISTEN_FDS, and
// to which process in LISTEN_PID, so that a child that inherited the
// environment does not take them for its own. Runs on the main thread
// before anything else of the server.
#include "SocketActivation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The first descriptor passed, as the protocol fixes it.
constexpr int kFirstPassedFd = 3;

// A whole decimal number and nothing else, or -1.
long parse_count(const char* text) {
	if (text == nullptr || *text == '\0')
		return -1;
	char* end = nullptr;
	errno = 0;
	long value = strtol(text, &end, 10);
	if (errno != 0 || *end != '\0' || value < 0)
		return -1;
	return value;
}

int socket_option(int fd, int option) {
	int value = 0;
	socklen_t size = sizeof(value);
	if (getsockopt(fd, SOL_SOCKET, option, &value, &size) != 0)
		return -1;
	return value;
}

} // namespace

status_t take_activation_socket(const std::string& socketPath, int* outFd) {
	const long pid = parse_count(getenv("LISTEN_PID"));
	const char* fdsText = getenv("LISTEN_FDS");
	const long count = parse_count(fdsText);
	const bool forUs = fdsText != nullptr && pid == long(getpid());
	unsetenv("LISTEN_PID");
	unsetenv("LISTEN_FDS");
	unsetenv("LISTEN_FDNAMES");
	if (!forUs)
		return B_NAME_NOT_FOUND;
	if (count != 1) {
		fprintf(stderr,
		        "velmor-media-server: was passed %s sockets (LISTEN_FDS); "
		        "it takes exactly one\n",
		        fdsText);
		return B_BAD_VALUE;
	}

	const int fd = kFirstPassedFd;
	struct stat info;
	if (fstat(fd, &info) != 0 || !S_ISSOCK(info.st_mode)) {
		fprintf(stderr,
		        "velmor-media-server: descriptor %d passed by the service "
		        "manager is not a socket\n",
		        fd);
		return B_BAD_VALUE;
	}
	struct sockaddr_un address = {};
	socklen_t size = sizeof(address);
	const bool named =
	    getsockname(fd, reinterpret_cast<struct sockaddr*>(&address), &size) ==
	        0 &&
	    address.sun_family == AF_UNIX && size > offsetof(sockaddr_un, sun_path);
	std::string path;
	if (named)
		path.assign(address.sun_path,
		            strnlen(address.sun_path,
		                    size - offsetof(sockaddr_un, sun_path)));
	if (!named || socket_option(fd, SO_TYPE) != SOCK_SEQPACKET ||
	    socket_option(fd, SO_ACCEPTCONN) != 1) {
		fprintf(stderr,
		        "velmor-media-server: the socket passed by the service "
		        "manager is not a listening Unix sequential-packet socket "
		        "(ListenSequentialPacket=)\n");
		return B_BAD_VALUE;
	}
	if (path != socketPath) {
		fprintf(stderr,
		        "velmor-media-server: the socket passed by the service "
		        "manager listens on %s, but clients look for %s\n",
		        path.empty() ? "no path" : path.c_str(), socketPath.c_str());
		return B_BAD_VALUE;
	}
	const int flags = fcntl(fd, F_GETFL);
	if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 ||
	    fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
		fprintf(stderr, "velmor-media-server: cannot set up the passed "
		                "socket: %s\n",
		        strerror(errno));
		return B_BAD_VALUE;
	}
	*outFd = fd;
	return B_OK;
}
