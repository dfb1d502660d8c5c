// The client's one connection to the media server, and its calls (the
// socket helpers under it are in wire/ServerLink.h). Any thread; a client's
// calls overlap, each waiting only for its own answer.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "wire/ServerLink.h"
#include "wire/ServerProtocol.h"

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
