// The socket helpers both ends of a client's connection to the media
// server use: where the socket lives, connecting, sending and receiving one
// record with a descriptor beside it, and the same-user check. Any thread.
//
// Security: the socket lives in a folder that only this user may enter
// ($XDG_RUNTIME_DIR, or /tmp/velmor-UID made with mode 0700, both checked),
// and each end checks with SO_PEERCRED that the other runs as the same
// user.

#include "wire/ServerLink.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

bool folder_is_private(const char* path) {
	struct stat info;
	if (lstat(path, &info) != 0)
		return false;
	return S_ISDIR(info.st_mode) && info.st_uid == getuid() &&
	       (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

status_t media_server_runtime_dir(std::string* out) {
	const char* runtime = getenv("XDG_RUNTIME_DIR");
	if (runtime != nullptr && runtime[0] == '/') {
		if (!folder_is_private(runtime)) {
			fprintf(stderr,
			        "mediakit: XDG_RUNTIME_DIR %s is not a folder of this user "
			        "that only it may write to\n",
			        runtime);
			return B_NOT_ALLOWED;
		}
		*out = runtime;
		return B_OK;
	}
	// snprintf rather than std::to_string, whose digit table would be
	// exported from the kit.
	char private_dir[64];
	snprintf(private_dir, sizeof(private_dir), "/tmp/velmor-%u",
	         unsigned(getuid()));
	std::string dir = private_dir;
	if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
		fprintf(stderr, "mediakit: cannot make %s: %s\n", dir.c_str(),
		        strerror(errno));
		return B_NOT_ALLOWED;
	}
	struct stat info;
	if (!folder_is_private(dir.c_str()) || lstat(dir.c_str(), &info) != 0 ||
	    (info.st_mode & 0077) != 0) {
		fprintf(stderr,
		        "mediakit: %s is not a folder of this user with mode 0700\n",
		        dir.c_str());
		return B_NOT_ALLOWED;
	}
	*out = dir;
	return B_OK;
}

std::string media_server_socket_path(const std::string& dir) {
	return dir + "/velmor-media-server.socket";
}

status_t link_send(int socket, const void* data, size_t size, int passFd) {
	struct iovec part;
	part.iov_base = const_cast<void*>(data);
	part.iov_len = size;
	struct msghdr message = {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
	if (passFd >= 0) {
		message.msg_control = control;
		message.msg_controllen = sizeof(control);
		struct cmsghdr* header = CMSG_FIRSTHDR(&message);
		header->cmsg_level = SOL_SOCKET;
		header->cmsg_type = SCM_RIGHTS;
		header->cmsg_len = CMSG_LEN(sizeof(int));
		memcpy(CMSG_DATA(header), &passFd, sizeof(int));
	}
	for (;;) {
		ssize_t sent = sendmsg(socket, &message, MSG_NOSIGNAL);
		if (sent == ssize_t(size))
			return B_OK;
		if (sent < 0 && errno == EINTR)
			continue;
		return B_IO_ERROR;
	}
}

status_t link_receive(int socket, void* data, size_t size, int* outFd,
                      bigtime_t timeout) {
	*outFd = -1;
	const bigtime_t deadline = timeout < 0 ? -1 : system_time() + timeout;
	for (;;) {
		struct pollfd watch = {socket, POLLIN, 0};
		int wait = -1;
		if (deadline >= 0) {
			bigtime_t left = std::max<bigtime_t>(deadline - system_time(), 0);
			wait = int(std::min<bigtime_t>((left + 999) / 1000, INT32_MAX));
		}
		int ready = poll(&watch, 1, wait);
		if (ready < 0 && errno == EINTR)
			continue;
		if (ready < 0)
			return B_IO_ERROR;
		if (ready == 0)
			return B_TIMED_OUT;
		break;
	}

	struct iovec part;
	part.iov_base = data;
	part.iov_len = size;
	struct msghdr message = {};
	message.msg_iov = &part;
	message.msg_iovlen = 1;
	alignas(struct cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))] = {};
	message.msg_control = control;
	message.msg_controllen = sizeof(control);
	ssize_t got;
	do {
		got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
	} while (got < 0 && errno == EINTR);
	if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
		return B_TIMED_OUT;
	if (got < 0)
		return B_IO_ERROR;

	// Every descriptor that came is taken, even with an empty record (a
	// descriptor may come with one); only one is kept.
	for (struct cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
	     header = CMSG_NXTHDR(&message, header)) {
		if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
			continue;
		size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
		for (size_t i = 0; i < count; i++) {
			int fd;
			memcpy(&fd, CMSG_DATA(header) + i * sizeof(int), sizeof(int));
			if (*outFd < 0)
				*outFd = fd;
			else
				close(fd);
		}
	}
	if (size_t(got) != size || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC))) {
		if (*outFd >= 0)
			close(*outFd);
		*outFd = -1;
		// An empty record with nothing beside it: the peer hung up.
		return got == 0 ? B_IO_ERROR : B_BAD_DATA;
	}
	return B_OK;
}

bool link_peer_is_same_user(int socket, pid_t* outPid) {
	struct ucred peer;
	socklen_t length = sizeof(peer);
	if (getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
	    length != sizeof(peer))
		return false;
	if (outPid != nullptr)
		*outPid = peer.pid;
	return peer.uid == getuid();
}

status_t link_connect(const std::string& path, int* outFd) {
	*outFd = -1;
	struct sockaddr_un address = {};
	address.sun_family = AF_UNIX;
	if (path.size() >= sizeof(address.sun_path))
		return B_BAD_VALUE;
	memcpy(address.sun_path, path.c_str(), path.size() + 1);
	int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
	if (fd < 0)
		return B_MEDIA_SYSTEM_FAILURE;
	if (connect(fd, reinterpret_cast<struct sockaddr*>(&address),
	            sizeof(address)) != 0) {
		close(fd);
		return B_MEDIA_SYSTEM_FAILURE;
	}
	*outFd = fd;
	return B_OK;
}
