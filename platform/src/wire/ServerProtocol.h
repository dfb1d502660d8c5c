// What a client and the media server say to each other over the client's
// connection (a Unix sequenced-packet socket): one fixed record per request
// and one per answer, matched by a serial number, and at most one file
// descriptor passed with an answer (the memfd of a port's ring). Whoever
// receives a record checks its size and its fields before it uses them:
// either side may be confused, and the server's clients may be hostile.
#pragma once

#include "OS.h"
#include "SupportDefs.h"

// Port ids, as a process of its own and the media server hand them out:
// the index of the port's table entry in the low bits, a generation above.
constexpr int kPortIndexBits = 13;
constexpr int32 kMaxPorts = 1 << kPortIndexBits;
constexpr int32 kPortIndexMask = kMaxPorts - 1;
constexpr int32 kMaxPortGeneration = INT32_MAX >> kPortIndexBits;

namespace media_server {

constexpr uint32 kProtocolVersion = 1;
constexpr int32 kNameLength = 64;

enum op : uint32 {
	// {version, pid} -> the client's number.
	kHello = 1,
	// {capacity, name} -> {port id}, the ring's memfd.
	kCreatePort,
	// {port id} -> {capacity}, the ring's memfd: any same-user client may
	// open a live port to write to it, as the id was given to it; but not
	// the server's own.
	kOpenPort,
	// {port id}: the maker's alone.
	kDeletePort,
	// {control port, kinds, name} -> {node id}: the port must be the
	// caller's own.
	kRegisterNode,
	// {node id}: the caller's own.
	kUnregisterNode,
	// {node id} -> the node's record.
	kFindNode,
	// {after node id} -> the record of the registered node with the next
	// larger id, or B_BAD_INDEX after the last.
	kNextNode,
	// {node id, name}: publishes the caller's node under a name, for
	// another process to find; -> B_NAME_IN_USE when taken.
	kPublishNode,
	// {name} -> the record of the node published under it.
	kFindPublished,
	// {producer port, source, consumer port, destination}: a connection with
	// one end at a port of the caller's process (the producer's records its
	// own), to be undone if either side's process dies. B_NOT_ALLOWED when
	// neither end is the caller's; B_MEDIA_ALREADY_CONNECTED when recorded.
	kConnected,
	// {source, destination}: that connection is gone; only the process
	// that recorded it may say so (B_NOT_ALLOWED).
	kDisconnected,
	// -> the server's counts.
	kCounts,
	// {count, buffer size, return port} -> {group, first buffer id}, the
	// group's memfd: the memory of a buffer group, and the ids of its
	// buffers (first .. first + count - 1), unique across processes.
	kCreateGroup,
	// {group}: the maker's alone.
	kDeleteGroup,
	// {buffer id} -> {group, first buffer id, count, return port, buffer
	// size}, the group's memfd: for a process that was sent a buffer of a
	// group it has not seen (the buffer's record names a port of the
	// caller's), or the group's maker; else B_NOT_ALLOWED.
	kFindBuffer,
};

struct endpoint {
	port_id port;
	int32 id;
};

struct request {
	uint32 op;
	uint32 serial;
	int32 value[4];
	endpoint source;
	endpoint destination;
	char name[kNameLength];
};

struct node_record {
	int32 node;
	port_id port;
	uint32 kinds;
	int32 owner_pid;
	char name[kNameLength];
	char published[kNameLength];
};

struct counts {
	int32 clients;
	int32 nodes;
	int32 ports;
	int32 connections;
	int32 groups;
	int32 held_buffers;
};

struct reply {
	uint32 op;
	uint32 serial;
	status_t status;
	int32 value[5];
	node_record node;
	counts count;
};

} // namespace media_server
