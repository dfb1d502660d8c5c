// The transport under the kit: where ports live, who hands out their ids,
// and who may reach which port. The kit's calls above it (OS.h's ports, and
// through them every node, roster and buffer message) do not branch on it.
// One transport is chosen per process before its first port exists:
//
// - embedded (the default): every port is a ring in this process's memory;
// - served: ports are rings in shared memory handed out by the per-user
//   media server, so that processes reach each other's ports; their ids are
//   unique across the user's processes.
//
// Any thread may call any member.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"
#include "MediaServices.h"

// A reference to a port's ring (transport/PortTable.h): only the callers
// that touch rings include its definition.
class port_ref;

// The memory of one buffer group, as the process's transport made it: the
// buffers' data side by side, the first of their ids, and the group's id.
// The kit tells it of every send of one of its buffers, and of every arrival
// of one at a port of this process, after it has noted them in its own
// tables: memory that other processes map keeps records of that for them.
// Deleting it gives the memory back, once the group's last buffer is.
class group_memory {
public:
	virtual ~group_memory() = default;

	// The held `buffer` of this memory is being sent to `port` (0: the send
	// failed after all).
	virtual void BufferSent(BBuffer* buffer, port_id port) = 0;
	// A buffer of this memory that was sent to `port` of this process
	// arrived there.
	virtual void BufferArrived(BBuffer* buffer, port_id port) = 0;

	// Where the buffers' data begins, and each one's stride (a multiple of
	// 64 bytes).
	char* data = nullptr;
	size_t stride = 0;
	media_buffer_id first_id = 0;
	// The group's id: unique in the process, and across the user's
	// processes when other processes map the memory, so that a hand-over
	// that names a group of another process finds none here.
	int32 group_id = 0;
};

class kit_transport {
public:
	virtual ~kit_transport() = default;

	// For diagnostics.
	virtual const char* Name() const = 0;
	// Whether media services are shared with the user's other processes
	// through the media server.
	virtual bool UsesMediaServer() const = 0;

	// Makes a port: its id (> 0), B_BAD_VALUE, B_NO_MORE_PORTS, B_NO_MEMORY,
	// or (served) B_MEDIA_SYSTEM_FAILURE when the server cannot be reached.
	virtual port_id CreatePort(int32 capacity, const char* name) = 0;
	// Deletes a port this process made. B_OK or B_BAD_PORT_ID (also for a
	// port of another process: only its maker deletes a port).
	virtual status_t DeletePort(port_id id) = 0;
	// The ring of a port this process may use: one it made, or (served) one
	// of another process, opened through the server on first use. An empty
	// reference for an id that names no live port.
	virtual port_ref FindPort(port_id id) = 0;
	// Ports this process made that exist now.
	virtual int32 CountPorts() = 0;

	// The registry. An id for a node being registered with its control
	// port: B_OK, or (served) B_MEDIA_SYSTEM_FAILURE, B_NOT_ALLOWED for a
	// port this process did not make.
	virtual status_t RegisterNode(port_id port, uint64 kinds, const char* name,
	                              media_node_id* outID) = 0;
	virtual void UnregisterNode(media_node_id id) = 0;
	// The description of a node registered by any process (served), or
	// B_MEDIA_BAD_NODE (always, embedded: the roster knows its own).
	virtual status_t FindNode(media_node_id id, media_node_info* out) = 0;
	// The registered node with the next larger id than `after`, or
	// B_BAD_INDEX.
	virtual status_t NextNode(media_node_id after, media_node_info* out) = 0;
	// Publishes a node of this process under a name, and finds one.
	virtual status_t PublishNode(media_node_id id, const char* name) = 0;
	virtual status_t FindPublishedNode(const char* name,
	                                   media_node_info* out) = 0;
	// A connection made by this process's roster, and its end: the server
	// undoes a connection whose producer's or consumer's process dies.
	virtual void NoteConnected(const media_source& source,
	                           const media_destination& destination) = 0;
	virtual void NoteDisconnected(const media_source& source,
	                              const media_destination& destination) = 0;
	virtual status_t GetCounts(media_server_counts* out) = 0;

	// Buffers. The kit looks in its own tables first; these are asked only
	// for what is not in them.
	//
	// The buffer a message read from `port` names when no group of this
	// process has it: (served) a buffer of another process's group that was
	// sent there, then held here. NULL otherwise.
	virtual BBuffer* ForeignBufferArrived(media_buffer_id id,
	                                      port_id port) = 0;
	// The memory of a new group of `count` buffers of `size` bytes, zeroed,
	// with the ids of its buffers and of the group; NULL with `*outStatus`
	// B_NO_MEMORY, or (served) B_MEDIA_SYSTEM_FAILURE.
	virtual group_memory* MakeGroupMemory(size_t size, int32 count,
	                                      status_t* outStatus) = 0;

	// Takes, without waiting, the buffers that other processes gave back
	// to this process and that are still queued for its return thread,
	// up to a port's worth; true when it recycled any. A request that finds
	// its group empty asks first, so that a buffer that is back never
	// waits for that thread.
	virtual bool TakeQueuedReturns() = 0;
	// A request is about to wait for a buffer (`waiting`), or has done so:
	// while one waits, returns are taken as soon as they come, not after a
	// nap that gathers a burst of them.
	virtual void WaitingForReturns(bool waiting) = 0;

	// kit_note_buffer_sent, for callers that hold the transport.
	status_t NoteBufferSent(BBuffer* buffer, port_id port);
};

// The process's transport; the embedded one unless a served one was chosen
// first (use_media_server, or VELMOR_MEDIA_SERVER=1 in the environment).
// When the server cannot be reached, the process goes on embedded, with a
// line on standard error.
kit_transport& kit_current_transport();
// Chooses the served transport, unless a transport is in use already.
// B_OK; B_NOT_ALLOWED when the embedded one is in use; the connection's
// error otherwise.
status_t kit_use_media_server();

// The embedded transport, for the one process-wide instance.
kit_transport* kit_make_embedded_transport();
// The served transport, connected to the media server (started when none
// runs); NULL with `*outStatus` set when no server could be reached.
kit_transport* kit_make_served_transport(status_t* outStatus);
