// The connection between a client process and the media server: where the
// server's socket lives, the same-user check on both ends, records with a
// file descriptor passed beside them, and the client's one connection with
// its calls. Any thread; a client's calls overlap, each waiting only for its
// own answer.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ServerProtocol.h"

// The folder of the media server's socket and lock: $XDG_RUNTIME_DIR when
// it is set, else /tmp/velmor-UID, made with mode 0700. Either must be a
// real folder (no symbolic link) owned by this user that nobody else may
// write to. B_OK, or B_NOT_ALLOWED with a line on standard error.
status_t media_server_runtime_dir(std::string* out);
std::string media_server_socket_path(const std::string& dir);

// Connects a new socket to the server listening at `path` into `*outFd`.
// B_OK; B_BAD_VALUE for a path too long for a socket address;
// B_MEDIA_SYSTEM_FAILURE when no server listens there. The peer is not
// checked: see link_peer_is_same_user.
status_t link_connect(const std::string& path, int* outFd);
// Sends one record, with `passFd` beside it when >= 0. B_OK or B_IO_ERROR.
status_t link_send(int socket, const void* data, size_t size, int passFd);
// Receives one record of exactly `size` bytes within `timeout` µs (< 0:
// without end), with the descriptor passed beside it in `*outFd` (-1 when
// none; extra descriptors are closed). B_OK; B_TIMED_OUT; B_IO_ERROR when the
// peer hung up or the connection broke; B_BAD_DATA for a record of another
// size.
status_t link_receive(int socket, void* data, size_t size, int* outFd,
                      bigtime_t timeout);
// True when the peer of a connected Unix socket runs as this user.
bool link_peer_is_same_user(int socket, pid_t* outPid);

// The client's connection. Made by the served transport.
class ServerConnection {
public:
	~ServerConnection();

	// Connects to the server, starting it when none answers. B_OK;
	// B_NOT_ALLOWED (runtime folder, or a server of another user);
	// B_MEDIA_SYSTEM_FAILURE (none could be started).
	status_t Connect();
	// Connects to the server of the runtime folder `dir`, starting none.
	status_t ConnectTo(const std::string& dir);

	// Sends `call` and waits for its answer, up to the call timeout. The
	// answer's status; B_TIMED_OUT when none came in time (a later call
	// works again; the late answer is dropped, and whatever the server did
	// for the call stays this process's until it goes);
	// B_MEDIA_SYSTEM_FAILURE once the server is gone (then and for every
	// later call: a new server does not know this process's ports). A
	// descriptor passed with the answer goes to `*outFd` when asked for, and
	// is closed otherwise.
	// `timeout` < 0: the call timeout. Calls of several threads overlap:
	// none waits for another's answer, and none holds a lock while it waits.
	status_t Call(media_server::request& call, media_server::reply* answer,
	              int* outFd = nullptr, bigtime_t timeout = -1);

	bool IsLost() const;

	// How long a call waits for its answer; 5 s unless set.
	static void SetCallTimeout(bigtime_t timeout);

private:
	status_t TryConnect(const std::string& path);
	status_t StartServer(const std::string& dir);

	// A call waiting for its answer.
	struct pending_call {
		uint32 serial = 0;
		uint32 op = 0;
		bool done = false;
		media_server::reply answer;
		int fd = -1;
	};

	mutable std::mutex fLock;
	std::condition_variable fAnswered;
	int fSocket = -1;
	uint32 fSerial = 0;
	bool fLost = false;
	// Whether a caller is reading the socket now (without the lock), and
	// the calls waiting for their answers; both under fLock.
	bool fReading = false;
	std::vector<pending_call*> fWaiting;
};
