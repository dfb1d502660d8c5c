// The media server: one thread that accepts same-user clients on a Unix
// socket, answers their requests (ports, the node registry, published
// names, connections), and cleans up after a client whose connection closes.
// Its members are defined in one file for each concern, named beside them.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "MediaDefs.h"
#include "wire/PortIDAllocator.h"
#include "wire/ServerProtocol.h"
#include "wire/SharedArea.h"

struct server_options {
	// The runtime folder; its socket and lock go there.
	std::string dir;
	// Seconds to stay after the last client left; < 0: stay until SIGTERM.
	double idle_time = -1;
	// A listening socket at the folder's socket path, made and passed by a
	// service manager: the server listens on it, and leaves the path to
	// its maker. < 0: the server makes its own.
	int listener = -1;
	// Also log a line for every client that comes and goes.
	bool verbose = false;
};

class MediaServer {
public:
	explicit MediaServer(const server_options& options);
	~MediaServer();

	// Takes the folder's lock and listens. B_OK; B_BUSY when another server
	// runs for this folder; B_ERROR with a line on standard error.
	status_t Start();
	// Serves until SIGTERM or SIGINT, or the idle time after the last
	// client. Returns the process's exit status.
	int Run();

private:
	struct client {
		int number = 0;
		int fd = -1;
		pid_t pid = 0;
		bool greeted = false;
		// When it connected: it must say hello within kHelloTime.
		bigtime_t accepted = 0;
	};
	// What one process (by its peer credentials) holds, over all of its
	// connections: each is bounded, so that no process can take everything.
	struct process {
		int32 clients = 0;
		int32 ports = 0;
		int32 nodes = 0;
		int32 records = 0;
		int32 groups = 0;
		// Buffers of its groups: the server reads their records.
		int32 buffers = 0;
		// When its last refusal was written to the log.
		bigtime_t refusal_logged = -1;
		// Descriptors the server holds for it: a socket for each connection,
		// a memfd for each port and group.
		int32 Descriptors() const { return clients + ports + groups; }
	};
	struct port {
		port_id id = 0;
		int owner = 0;
		pid_t pid = 0;
		int32 capacity = 0;
		shared_area area;
	};
	struct node {
		media_server::node_record record;
		int owner = 0;
		pid_t pid = 0;
	};
	struct connection {
		media_server::endpoint source;
		media_server::endpoint destination;
		// The client that recorded it, which alone may remove it.
		int owner = 0;
		pid_t pid = 0;
	};
	struct group {
		int32 token = 0;
		int owner = 0;
		pid_t pid = 0;
		media_buffer_id first_id = 0;
		int32 count = 0;
		int32 buffer_size = 0;
		port_id return_port = 0;
		shared_area area;
	};
	// A message to a client's port that did not fit when it was written.
	struct queued_message {
		int32 code = 0;
		std::string data;
	};
	// A port that was full when the server wrote to it: what it owes the
	// port, in order, retried from the poll loop, never waited for.
	struct stuck_port {
		std::deque<queued_message> queue;
		// The next retry, and the last time the port took a message.
		bigtime_t retry_at = 0;
		bigtime_t progress_at = 0;
		bigtime_t backoff = 0;
		int32 dropped = 0;
	};

	// The accept and poll loop (MediaServer.cpp).
	// Makes, binds and listens on the folder's socket.
	status_t Listen();
	void Accept();
	// Takes one connection and closes it at once: for a listener whose
	// queue must not stay readable while the server has no descriptor left.
	void RefuseOneConnection();
	// The earliest thing the poll loop has to do without a message: a
	// retry, a hello deadline, the idle stop; -1 when none.
	bigtime_t NextDeadline(bigtime_t idleSince) const;
	// Drops the connections that said no hello in time.
	void DropSilentClients();
	// Reads one request of the client and answers it through the table of
	// operations; false when the client is to be dropped.
	bool Serve(client& from);
	void Answer(client& to, const media_server::request& call,
	            media_server::reply& answer, int passFd = -1);

	// The operations (ServerOperations.cpp). A handler fills in the answer
	// (its status is B_OK unless the handler sets another), and the memfd
	// to pass with it in `*passFd`; false when the client is to be dropped
	// once the answer has gone out.
	typedef bool (MediaServer::*handler)(client& from,
	                                     const media_server::request& call,
	                                     media_server::reply& answer,
	                                     int* passFd);
	struct operation {
		media_server::op op;
		// The size of the record the operation comes in.
		size_t record_size;
		handler handle;
	};
	// The table's entry for `op`; NULL for an operation it does not know.
	static const operation* OperationFor(uint32 op);
	bool ServeHello(client& from, const media_server::request& call,
	                media_server::reply& answer, int* passFd);
	bool ServeCreatePort(client& from, const media_server::request& call,
	                     media_server::reply& answer, int* passFd);
	bool ServeOpenPort(client& from, const media_server::request& call,
	                   media_server::reply& answer, int* passFd);
	bool ServeDeletePort(client& from, const media_server::request& call,
	                     media_server::reply& answer, int* passFd);
	bool ServeRegisterNode(client& from, const media_server::request& call,
	                       media_server::reply& answer, int* passFd);
	bool ServeUnregisterNode(client& from, const media_server::request& call,
	                         media_server::reply& answer, int* passFd);
	bool ServeFindNode(client& from, const media_server::request& call,
	                   media_server::reply& answer, int* passFd);
	bool ServeNextNode(client& from, const media_server::request& call,
	                   media_server::reply& answer, int* passFd);
	bool ServePublishNode(client& from, const media_server::request& call,
	                      media_server::reply& answer, int* passFd);
	bool ServeFindPublished(client& from, const media_server::request& call,
	                        media_server::reply& answer, int* passFd);
	bool ServeConnected(client& from, const media_server::request& call,
	                    media_server::reply& answer, int* passFd);
	bool ServeDisconnected(client& from, const media_server::request& call,
	                       media_server::reply& answer, int* passFd);
	bool ServeCounts(client& from, const media_server::request& call,
	                 media_server::reply& answer, int* passFd);
	bool ServeCreateGroup(client& from, const media_server::request& call,
	                      media_server::reply& answer, int* passFd);
	bool ServeDeleteGroup(client& from, const media_server::request& call,
	                      media_server::reply& answer, int* passFd);
	bool ServeFindBuffer(client& from, const media_server::request& call,
	                     media_server::reply& answer, int* passFd);

	// The registry of ports, nodes, connections and groups, and their ids
	// (ServerRegistry.cpp).
	status_t CreatePort(client& from, int32 capacity, const char* name,
	                    port_id* outID);
	void DeletePort(port_id id);
	port* PortFor(port_id id);
	int OwnerOfPort(port_id id);
	// The process of the client that made the port; -1 when none.
	pid_t ProcessOfPort(port_id id);
	void RemoveNode(media_node_id id);
	// Forgets the connection record at `index`, giving its count back.
	void RemoveConnection(size_t index);
	void RemoveGroup(std::map<int32, group>::iterator found);
	// Fresh ids: buffer ids come in blocks of kMaxBuffersPerGroup, handed
	// out again only after many others (see NextBufferBlock); node ids and
	// group tokens go round and skip those in use.
	bool NextBufferBlock(media_buffer_id* outFirst);
	void FreeBufferBlock(media_buffer_id first);
	media_node_id NextNodeID();
	int32 NextGroupToken();
	int32 CountHeldBuffers();

	// What each process may hold (ServerLimits.cpp).
	// Whether `from`'s process may have one more of something it holds
	// `held` of, at most `most`, and one more descriptor when `descriptor`:
	// else a line on standard error (at most one a second for a process)
	// and false.
	bool Allow(const client& from, const char* what, int32 held, int32 most,
	           bool descriptor);
	process& ProcessOf(const client& from) { return fProcesses[from.pid]; }
	// Gives back one of a process's counts; forgets a process that holds
	// nothing.
	void GiveBack(pid_t pid, int32 process::*count);

	// Writes to clients' ports (ServerPortWrites.cpp).
	// Writes one message to a client's port without waiting: what does not
	// fit is queued behind what the port already owes (see stuck_port).
	// False when the port is gone.
	bool WriteToClient(port_id to, int32 code, const void* data, size_t size);
	// Retries the writes to stuck ports that are due; gives up on a port
	// that took nothing for kStuckGiveUp.
	void RetryStuckPorts();

	// Cleaning up after a client that is gone (ServerCleanup.cpp).
	void Drop(int number, const char* why);
	// Tells the surviving side of a connection that it is gone: every end
	// but the ports of `deadClient` (the client that died, or that deleted
	// the connection's port), saying which of the two it was
	// (`processDied`).
	void Undo(const connection& gone, int deadClient, bool processDied);
	// Gives back to their makers the buffers that were sent to, or held
	// at, a port of `deadClient`.
	void ReturnBuffersOf(int deadClient);

	server_options fOptions;
	int fListener = -1;
	int fLockFd = -1;
	int fSignals = -1;
	std::string fSocketPath;
	// The socket's path is the server's own to remove at the end.
	bool fOwnsSocketPath = false;
	int fNextClient = 1;
	std::map<int, client> fClients;
	std::map<pid_t, process> fProcesses;
	// The descriptor limit (raised to the hard limit at start), those open
	// beside what clients hold, and a spare one kept for refusing
	// connections once the limit is reached.
	int32 fDescriptorLimit = 0;
	int32 fBaseDescriptors = 0;
	int fSpare = -1;
	bool fStarved = false;
	std::unique_ptr<port[]> fPorts;
	// Index 0 is never handed out, so that no port id is a small number.
	PortIDAllocator fPortIDs{1};
	std::map<media_node_id, node> fNodes;
	media_node_id fNextNode;
	std::vector<connection> fConnections;
	std::map<port_id, stuck_port> fStuckPorts;
	std::map<int32, group> fGroups;
	int32 fNextGroup = 1;
	// The next block of buffer ids never used, and the blocks given back,
	// oldest first.
	int32 fNextBlock = 0;
	std::deque<int32> fFreeBlocks;
	// The server's own port: the reply port of the disconnections it sends
	// for a dead client. Nobody may open it, so that nothing arrives there
	// and nobody can jam it; the answers are refused at the writer.
	port_id fOwnPort = 0;
};
