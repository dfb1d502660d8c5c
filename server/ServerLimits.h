// The bounds of the media server: what one process may hold over all its
// connections, and what all processes may; how buffer and node ids are
// handed out; how long the server waits for a port that is full, and for a
// new connection's hello. Constants only, read by the server's one thread.
#pragma once

#include "BufferGroup.h"
#include "wire/ServerProtocol.h"

namespace server_limits {

// What one process may hold, over all its connections, and the connections
// of all processes: each bound leaves room for others. Descriptors are
// bounded too: a process may take a quarter of those the server has
// (kDescriptorShare), and a few stay spare (kSpareDescriptors) for what
// passes through (a descriptor a client sends is received and closed).
constexpr int kMaxClients = 1024;
constexpr int32 kMaxClientsPerProcess = 16;
constexpr int32 kMaxPortsPerProcess = kMaxPorts / 4;
constexpr int32 kMaxNodesPerProcess = 1024;
constexpr int32 kMaxRecordsPerProcess = 4096;
constexpr int32 kMaxGroupsPerProcess = 1024;
// The buffers of all of a process's groups: the server reads their records
// (where each buffer went) when it counts or cleans up.
constexpr int32 kMaxBuffersPerProcess = 65536;
constexpr int32 kDescriptorShare = 4;
constexpr int32 kSpareDescriptors = 8;
// Buffer ids: blocks of kMaxBuffersPerGroup ids from kFirstBufferID up.
// A block given back waits until kQuarantinedBlocks others have been given
// back after it (or no fresh block is left) before it is handed out again:
// by then no process still names a buffer of the group it was.
constexpr media_buffer_id kFirstBufferID = 0x1000000;
constexpr int32 kBlockSize = BBufferGroup::kMaxBuffersPerGroup;
constexpr int32 kBlocks =
    int32((int64(INT32_MAX) + 1 - kFirstBufferID) / kBlockSize);
constexpr size_t kQuarantinedBlocks = 65536;
// How often a process's refusals may be written to the log.
constexpr bigtime_t kRefusalLogInterval = 1000000;
// Node ids the server hands out start here, above the ids that a process
// gives its own time sources.
constexpr media_node_id kFirstNodeID = 0x100000;
// A port that was full is tried again after kFirstRetry, then after twice
// as long each time it still takes nothing, up to kLongestRetry; one that
// takes nothing for kStuckGiveUp is given up on (what it was owed is dropped,
// with a line on standard error), and at most kMostQueued messages wait for
// one port.
constexpr bigtime_t kFirstRetry = 2000;
constexpr bigtime_t kLongestRetry = 200000;
constexpr bigtime_t kStuckGiveUp = 10000000;
constexpr size_t kMostQueued = 4096;
// How long a new connection may take to say hello.
constexpr bigtime_t kHelloTime = 1000000;
constexpr int32 kOwnPortCapacity = 1;
// The largest group memory a client may ask for.
constexpr size_t kMaxGroupBytes = size_t(1) << 30;

} // namespace server_limits
