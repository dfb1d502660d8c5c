// The media services beyond one process: choosing the per-user media server,
// publishing a node under a name for other programs to find, and what the
// server knows. Not part of the kit's own classes. Any thread.
//
// Without the server (the default) every node lives in its own process and
// these calls find nothing outside it. With it, ports, node ids and the
// registry are shared by all of the user's programs that chose it.
#pragma once

#include "MediaDefs.h"
#include "SupportDefs.h"

class BMediaNode;

// Makes this process use the media server, starting it when none runs.
// Call it before anything else of the kit (before the first port exists);
// VELMOR_MEDIA_SERVER=1 in the environment does the same on first use.
// B_OK; B_NOT_ALLOWED when the process already uses its own media services
// or the runtime folder is not private; B_MEDIA_SYSTEM_FAILURE when no
// server could be reached or started.
MEDIAKIT_EXPORT status_t use_media_server();
// True when this process uses the media server.
MEDIAKIT_EXPORT bool media_server_in_use();

// What the server knows of one registered node.
struct media_node_info {
	// The node's id.
	media_node_id node;
	// Its control port.
	port_id port;
	// Its kinds (node_kind bits).
	uint32 kinds;
	// The process the node lives in.
	int32 owner_pid;
	// The node's name, terminated.
	char name[B_MEDIA_NAME_LENGTH];
	// The name it was published under, or empty.
	char published[B_MEDIA_NAME_LENGTH];
};

// Publishes a node of this process under `name`. B_OK; B_NAME_IN_USE;
// B_MEDIA_BAD_NODE for a node that is not this process's;
// B_NOT_SUPPORTED without the server.
MEDIAKIT_EXPORT status_t publish_media_node(media_node_id node,
                                            const char* name);
// The node published under `name`. B_OK; B_NAME_NOT_FOUND.
MEDIAKIT_EXPORT status_t find_published_media_node(const char* name,
                                                   media_node_info* out);
// The registered node with the smallest id above `after` (0 for the
// first). B_OK; B_BAD_INDEX after the last; B_MEDIA_SYSTEM_FAILURE.
MEDIAKIT_EXPORT status_t get_next_media_node_info(media_node_id after,
                                                  media_node_info* out);

// The server's counts, for checks that nothing is left behind.
struct media_server_counts {
	// Programs connected to the server.
	int32 clients;
	// Registered nodes.
	int32 nodes;
	// Ports that exist.
	int32 ports;
	// Connections between nodes.
	int32 connections;
	// Buffer groups.
	int32 groups;
	// Buffers held by someone (requested and not yet recycled).
	int32 held_buffers;
};
// The server's counts, in `*out`. B_OK; B_NOT_SUPPORTED without the server;
// B_MEDIA_SYSTEM_FAILURE.
MEDIAKIT_EXPORT status_t get_media_server_counts(media_server_counts* out);

// What a producer sent to one of its destinations since that destination
// was first sent to.
struct media_send_count {
	// The consumer's input.
	media_destination destination;
	// Buffers that reached the consumer's port.
	int64 sent;
	// Sends that failed: the port stayed full past the wait the run mode
	// allows, or was gone.
	int64 refused;
	// Buffers the consumer missed: the failed sends, and the buffers the
	// producer sent to its other destinations and not to this one (told
	// apart by their start times), for want of a free buffer, say.
	int64 skipped;
};

// Why a producer's connection to a destination ended.
enum media_send_end {
	// A program disconnected it through the roster.
	B_SEND_END_DISCONNECTED = 1,
	// The producer let its consumer go itself (one that stopped taking
	// buffers).
	B_SEND_END_LET_GO = 2,
	// The consumer's node went away: its program released it, or ended,
	// while it was still connected.
	B_SEND_END_CONSUMER_GONE = 3,
	// The consumer's program died.
	B_SEND_END_PROCESS_DIED = 4,
};

// One connection of a producer that ended: its figures when it ended, and
// why (a media_send_end).
struct media_ended_send {
	// The connection's figures when it ended.
	media_send_count counts;
	// Why it ended: a media_send_end.
	int32 why;
	// 0.
	int32 _reserved;
};
// The send counts of `producer`, in whatever program it lives: up to `max`
// of them in `out` (which may be NULL when `max` is 0), how many there are
// in `*outCount`, and the late notices the producer was sent in
// `*outLateNotices` (which may be NULL). B_OK; B_BAD_VALUE; B_MEDIA_BAD_NODE
// for a node that is no producer; B_BAD_PORT_ID or B_TIMED_OUT when the
// node does not answer.
MEDIAKIT_EXPORT status_t get_media_send_counts(const media_node& producer,
                                               media_send_count* out,
                                               int32 max, int32* outCount,
                                               int64* outLateNotices);
// The connections of `producer` that ended, in the order they ended, from
// the one after the first `after` ever ended on: up to `max` of them in
// `out`, how many in `*outCount`, and in `*outNext` the `after` that reads
// on (a producer keeps the last 256: when more ended since, `*outNext` is
// more than `after` + `*outCount`). B_OK; B_BAD_VALUE; B_MEDIA_BAD_NODE for
// a node that is no producer; B_BAD_PORT_ID or B_TIMED_OUT when the node
// does not answer.
MEDIAKIT_EXPORT status_t get_media_ended_sends(const media_node& producer,
                                               int64 after,
                                               media_ended_send* out,
                                               int32 max, int32* outCount,
                                               int64* outNext);

// get_media_send_counts for a producer that this program holds (it must
// stay alive during the call): read at once from the producer's counts,
// without asking its control thread, which may be busy waiting for a
// consumer, so that it never waits. B_OK; B_BAD_VALUE; B_MEDIA_BAD_NODE for
// a node that is no producer.
MEDIAKIT_EXPORT status_t get_own_media_send_counts(BMediaNode* producer,
                                                   media_send_count* out,
                                                   int32 max,
                                                   int32* outCount);
// get_media_ended_sends in the same way, for a producer this program holds.
MEDIAKIT_EXPORT status_t get_own_media_ended_sends(BMediaNode* producer,
                                                   int64 after,
                                                   media_ended_send* out,
                                                   int32 max, int32* outCount,
                                                   int64* outNext);
