// The operations of the media server: the table of {operation, record
// size, handler} that Serve looks each request up in, and the handlers.
// Each handler checks what the client may do before it changes anything
// (see MediaServer.cpp) and fills in the answer. The server's one thread.

#include <algorithm>
#include <cstring>

#include "MediaServer.h"
#include "ServerLimits.h"
#include "wire/GroupArea.h"

using namespace server_limits;

namespace {

// Copies a name that may lack a terminator into a fixed array and always terminates it. N is
// deduced from the array, so a plain pointer as target does not compile. Neither fromSize bytes of
// the source nor N - 1 of the target is exceeded: with N = 8, "abc" gives length 3 and five zero
// bytes, while ten letters are cut to seven.
template <size_t N>
void copy_terminated(char (&to)[N], const char* from, size_t fromSize) {
	size_t length = strnlen(from, std::min(fromSize, N - 1));
	memcpy(to, from, length);
	// The whole tail is zeroed, not just one byte: callers copy these arrays whole into records
	// and answers that go to other processes, and stale stack bytes would go along.
	memset(to + length, 0, N - length);
}

// Compares all four fields, since two connections may share their ports and differ only in an id.
// Direction counts: the same two ends swapped are another connection.
bool same_connection(const media_server::request& call,
                     const media_server::endpoint& source,
                     const media_server::endpoint& destination) {
	return source.port == call.source.port && source.id == call.source.id &&
	       destination.port == call.destination.port &&
	       destination.id == call.destination.id;
}

} // namespace

// Finds the entry by index, not by search, which is sound only because the first assertion below
// ties each entry's place to its number. The table is static, so the returned pointer stays valid.
const MediaServer::operation* MediaServer::OperationFor(uint32 op) {
	using media_server::request;
	// In the order of the operations' numbers, from 1: an operation's entry
	// is found by its number.
	static constexpr operation kOperations[] = {
	    {media_server::kHello, sizeof(request), &MediaServer::ServeHello},
	    {media_server::kCreatePort, sizeof(request),
	     &MediaServer::ServeCreatePort},
	    {media_server::kOpenPort, sizeof(request), &MediaServer::ServeOpenPort},
	    {media_server::kDeletePort, sizeof(request),
	     &MediaServer::ServeDeletePort},
	    {media_server::kRegisterNode, sizeof(request),
	     &MediaServer::ServeRegisterNode},
	    {media_server::kUnregisterNode, sizeof(request),
	     &MediaServer::ServeUnregisterNode},
	    {media_server::kFindNode, sizeof(request), &MediaServer::ServeFindNode},
	    {media_server::kNextNode, sizeof(request), &MediaServer::ServeNextNode},
	    {media_server::kPublishNode, sizeof(request),
	     &MediaServer::ServePublishNode},
	    {media_server::kFindPublished, sizeof(request),
	     &MediaServer::ServeFindPublished},
	    {media_server::kConnected, sizeof(request),
	     &MediaServer::ServeConnected},
	    {media_server::kDisconnected, sizeof(request),
	     &MediaServer::ServeDisconnected},
	    {media_server::kCounts, sizeof(request), &MediaServer::ServeCounts},
	    {media_server::kCreateGroup, sizeof(request),
	     &MediaServer::ServeCreateGroup},
	    {media_server::kDeleteGroup, sizeof(request),
	     &MediaServer::ServeDeleteGroup},
	    {media_server::kFindBuffer, sizeof(request),
	     &MediaServer::ServeFindBuffer},
	};
	constexpr size_t kCount = sizeof(kOperations) / sizeof(kOperations[0]);
	// Checked at compile time: the entry at index 1 must have number 2. An operation added in the
	// wrong place, or with a gap in the numbers, stops the build instead of calling another
	// handler.
	static_assert(
	    [] {
		    for (size_t i = 0; i < kCount; i++) {
			    if (kOperations[i].op != i + 1)
				    return false;
		    }
		    return true;
	    }(),
	    "the table of operations is in the order of their numbers");
	// Serve receives one record size, and refuses every other before it
	// reads a field: an operation with a record of its own needs Serve to
	// take that size for it.
	static_assert(
	    [] {
		    for (const operation& each : kOperations) {
			    if (each.record_size != sizeof(request))
				    return false;
		    }
		    return true;
	    }(),
	    "every operation comes in the request record");
	// The number comes from the client. 0 must be refused before the subtraction, which would wrap
	// around; with 16 entries, 17 is the first refused at the other end.
	if (op < 1 || op > kCount)
		return nullptr;
	return &kOperations[op - 1];
}

bool MediaServer::ServeHello(client& from, const media_server::request& call,
                             media_server::reply& answer, int*) {
	// A mismatch leaves greeted unset and returns false, so the client gets the status and is then
	// dropped. This is the one place where a handler returns false; the others report a refusal in
	// the status and keep the connection.
	if (call.value[0] != int32(media_server::kProtocolVersion)) {
		answer.status = B_NOT_SUPPORTED;
		return false;
	}
	from.greeted = true;
	answer.value[0] = from.number;
	if (fOptions.verbose)
		fprintf(stderr, "velmor-media-server: client %d (pid %d) connected\n",
		        from.number, int(from.pid));
	return true;
}

bool MediaServer::ServeCreatePort(client& from,
                                  const media_server::request& call,
                                  media_server::reply& answer, int* passFd) {
	port_id id = 0;
	// CreatePort's status goes to the client as it is. Only on B_OK is the id looked up again, so
	// PortFor finds the entry just made, whose memfd is passed along.
	answer.status = CreatePort(from, call.value[0], call.name, &id);
	if (answer.status == B_OK) {
		answer.value[0] = id;
		*passFd = PortFor(id)->area.fd;
	}
	return true;
}

// Takes no account of who asks: a client may open another's port in order to write to it. The
// answer carries the capacity and the port's memfd.
bool MediaServer::ServeOpenPort(client&, const media_server::request& call,
                                media_server::reply& answer, int* passFd) {
	port* entry = PortFor(call.value[0]);
	// The server's own port is nobody's to write to.
	if (entry == nullptr || entry->id == fOwnPort) {
		answer.status = B_BAD_PORT_ID;
		return true;
	}
	answer.value[0] = entry->capacity;
	*passFd = entry->area.fd;
	return true;
}

bool MediaServer::ServeDeletePort(client& from,
                                  const media_server::request& call,
                                  media_server::reply& answer, int*) {
	// Ownership here is by connection, not by process: a second connection of the same process may
	// not delete the port. A port of another client gets the same status as a bad id.
	if (OwnerOfPort(call.value[0]) != from.number) {
		answer.status = B_BAD_PORT_ID;
		return true;
	}
	DeletePort(call.value[0]);
	return true;
}

bool MediaServer::ServeRegisterNode(client& from,
                                    const media_server::request& call,
                                    media_server::reply& answer, int*) {
	// The node's port must belong to this very connection, so that node and port go together when
	// Drop cleans up after it.
	if (OwnerOfPort(call.value[0]) != from.number) {
		answer.status = B_NOT_ALLOWED;
		return true;
	}
	if (!Allow(from, "nodes", ProcessOf(from).nodes, kMaxNodesPerProcess,
	           false)) {
		answer.status = B_MEDIA_TOO_MANY_NODES;
		return true;
	}
	node entry;
	// Clearing the record also leaves its published name empty, which is how a node that has
	// published nothing is told apart in the name lookups.
	memset(&entry.record, 0, sizeof(entry.record));
	entry.record.node = NextNodeID();
	entry.record.port = call.value[0];
	entry.record.kinds = uint32(call.value[1]);
	entry.record.owner_pid = int32(from.pid);
	copy_terminated(entry.record.name, call.name, sizeof(call.name));
	entry.owner = from.number;
	entry.pid = from.pid;
	// emplace keeps an existing entry, so the id has to be unused, as NextNodeID provides;
	// otherwise the count raised next would no longer match the map.
	fNodes.emplace(entry.record.node, entry);
	ProcessOf(from).nodes++;
	answer.value[0] = entry.record.node;
	return true;
}

bool MediaServer::ServeUnregisterNode(client& from,
                                      const media_server::request& call,
                                      media_server::reply& answer, int*) {
	// An unknown node and one of another client get the same answer. The check comes before
	// RemoveNode, which is given only the id and so cannot tell who asks.
	auto found = fNodes.find(call.value[0]);
	if (found == fNodes.end() || found->second.owner != from.number) {
		answer.status = B_MEDIA_BAD_NODE;
		return true;
	}
	RemoveNode(call.value[0]);
	return true;
}

bool MediaServer::ServeFindNode(client&, const media_server::request& call,
                                media_server::reply& answer, int*) {
	auto found = fNodes.find(call.value[0]);
	if (found == fNodes.end())
		answer.status = B_MEDIA_BAD_NODE;
	else
		answer.node = found->second.record;
	return true;
}

bool MediaServer::ServeNextNode(client&, const media_server::request& call,
                                media_server::reply& answer, int*) {
	// Finds the first id greater than the given one, so a client walks the registry by passing
	// back the last id it got. With nodes 5 and 9, 0 gives 5, 5 gives 9 and 9 gives B_BAD_INDEX.
	// The walk goes on even if the node it stands at was removed meanwhile.
	auto found = fNodes.upper_bound(call.value[0]);
	if (found == fNodes.end())
		answer.status = B_BAD_INDEX;
	else
		answer.node = found->second.record;
	return true;
}

bool MediaServer::ServePublishNode(client& from,
                                   const media_server::request& call,
                                   media_server::reply& answer, int*) {
	auto found = fNodes.find(call.value[0]);
	char name[media_server::kNameLength];
	// The name is made terminated before it is looked at, as strcmp below reads up to a
	// terminator.
	copy_terminated(name, call.name, sizeof(call.name));
	if (found == fNodes.end() || found->second.owner != from.number) {
		answer.status = B_MEDIA_BAD_NODE;
		return true;
	}
	if (name[0] == '\0') {
		answer.status = B_BAD_VALUE;
		return true;
	}
	// Names are unique over all nodes, the node itself included: publishing its present name again
	// also gives B_NAME_IN_USE, while a different free name replaces the old one.
	bool taken = false;
	for (const auto& each : fNodes)
		taken = taken || strcmp(each.second.record.published, name) == 0;
	if (taken) {
		answer.status = B_NAME_IN_USE;
		return true;
	}
	memcpy(found->second.record.published, name, sizeof(name));
	return true;
}

bool MediaServer::ServeFindPublished(client&, const media_server::request& call,
                                     media_server::reply& answer, int*) {
	char name[media_server::kNameLength];
	copy_terminated(name, call.name, sizeof(call.name));
	// Starts from failure, and only a match sets B_OK. An empty name must match nothing, since it
	// would equal the empty published field of a node without a name.
	answer.status = B_NAME_NOT_FOUND;
	for (const auto& each : fNodes) {
		if (name[0] != '\0' &&
		    strcmp(each.second.record.published, name) == 0) {
			answer.node = each.second.record;
			answer.status = B_OK;
			break;
		}
	}
	return true;
}

bool MediaServer::ServeConnected(client& from,
                                 const media_server::request& call,
                                 media_server::reply& answer, int*) {
	// One end must be a port of the caller's process: a process records
	// its own connections, never others'.
	if (PortFor(call.source.port) == nullptr ||
	    PortFor(call.destination.port) == nullptr) {
		answer.status = B_BAD_PORT_ID;
		return true;
	}
	if (ProcessOfPort(call.source.port) != from.pid &&
	    ProcessOfPort(call.destination.port) != from.pid) {
		answer.status = B_NOT_ALLOWED;
		return true;
	}
	// One connection is recorded once, whichever end reports it: when both processes do, the
	// second gets B_MEDIA_ALREADY_CONNECTED.
	const bool known = std::any_of(fConnections.begin(), fConnections.end(),
	                               [&call](const connection& each) {
		                               return same_connection(call, each.source,
		                                                      each.destination);
	                               });
	if (known) {
		answer.status = B_MEDIA_ALREADY_CONNECTED;
		return true;
	}
	if (!Allow(from, "connection records", ProcessOf(from).records,
	           kMaxRecordsPerProcess, false)) {
		answer.status = B_NO_MEMORY;
		return true;
	}
	// The pid is kept beside the client number because the record is counted against the process,
	// and the right to remove it is checked by process too.
	fConnections.push_back(
	    {call.source, call.destination, from.number, from.pid});
	ProcessOf(from).records++;
	return true;
}

bool MediaServer::ServeDisconnected(client& from,
                                    const media_server::request& call,
                                    media_server::reply& answer, int*) {
	// Searches by the same four fields as ServeConnected, which lets no duplicate in, so the first
	// match is the only one.
	auto found = std::find_if(fConnections.begin(), fConnections.end(),
	                          [&call](const connection& each) {
		                          return same_connection(call, each.source,
		                                                 each.destination);
	                          });
	if (found == fConnections.end()) {
		answer.status = B_MEDIA_NOT_CONNECTED;
		return true;
	}
	// Only the process that recorded it removes it.
	if (found->pid != from.pid) {
		answer.status = B_NOT_ALLOWED;
		return true;
	}
	// RemoveConnection takes an index, hence the subtraction; it also gives the count back to the
	// process.
	RemoveConnection(size_t(found - fConnections.begin()));
	return true;
}

bool MediaServer::ServeCounts(client&, const media_server::request&,
                              media_server::reply& answer, int*) {
	answer.count.clients = int32(fClients.size());
	answer.count.nodes = int32(fNodes.size());
	// The server's own port is not counted.
	answer.count.ports = fPortIDs.InUse() - 1;
	answer.count.connections = int32(fConnections.size());
	answer.count.groups = int32(fGroups.size());
	answer.count.held_buffers = CountHeldBuffers();
	return true;
}

bool MediaServer::ServeCreateGroup(client& from,
                                   const media_server::request& call,
                                   media_server::reply& answer, int* passFd) {
	const int32 count = call.value[0];
	const int32 size = call.value[1];
	size_t offset, stride, bytes;
	// The order matters: count and size are known to be positive before the cast to size_t, and
	// bytes is read only after shared_group_layout has succeeded and set it. The return port must
	// be the caller's own, as ReturnBuffersOf writes returned buffers there.
	if (count < 1 || count > BBufferGroup::kMaxBuffersPerGroup || size <= 0 ||
	    !shared_group_layout(size_t(size), count, &offset, &stride, &bytes) ||
	    bytes > kMaxGroupBytes || OwnerOfPort(call.value[2]) != from.number) {
		answer.status = B_BAD_VALUE;
		return true;
	}
	group made;
	// Allow refuses when held >= most, so count - 1 is added to ask for count buffers at once:
	// with 65000 held and a limit of 65536, 536 more pass (65535) and 537 do not (65536).
	// NextBufferBlock comes last, so that a refusal takes no block.
	if (!Allow(from, "groups", ProcessOf(from).groups, kMaxGroupsPerProcess,
	           true) ||
	    !Allow(from, "buffers", ProcessOf(from).buffers + count - 1,
	           kMaxBuffersPerProcess, false) ||
	    !NextBufferBlock(&made.first_id)) {
		answer.status = B_MEDIA_TOO_MANY_BUFFERS;
		return true;
	}
	if (shared_area_create("velmor buffer group", bytes, &made.area) != B_OK) {
		// The block was already taken, so it must go back here, or its ids would be lost. The
		// process's counts are still untouched and need no undoing.
		FreeBufferBlock(made.first_id);
		answer.status = B_NO_MEMORY;
		return true;
	}
	made.token = NextGroupToken();
	made.owner = from.number;
	made.pid = from.pid;
	made.count = count;
	made.buffer_size = size;
	made.return_port = call.value[2];
	// The group is stored before the counts are raised, and nothing after this point can refuse.
	// buffers rises by count, not by the size of the id block.
	fGroups.emplace(made.token, made);
	ProcessOf(from).groups++;
	ProcessOf(from).buffers += count;
	answer.value[0] = made.token;
	answer.value[1] = made.first_id;
	*passFd = made.area.fd;
	return true;
}

bool MediaServer::ServeDeleteGroup(client& from,
                                   const media_server::request& call,
                                   media_server::reply& answer, int*) {
	// Only the connection that made the group may delete it, although the limits count groups by
	// process.
	auto found = fGroups.find(call.value[0]);
	if (found == fGroups.end() || found->second.owner != from.number) {
		answer.status = B_BAD_VALUE;
		return true;
	}
	RemoveGroup(found);
	return true;
}

bool MediaServer::ServeFindBuffer(client& from,
                                  const media_server::request& call,
                                  media_server::reply& answer, int* passFd) {
	const media_buffer_id id = call.value[0];
	answer.status = B_MEDIA_BAD_BUFFER;
	for (const auto& entry : fGroups) {
		const group& each = entry.second;
		// Comparing the difference with count avoids first_id + count, which could overflow near
		// the top of the id range. With first_id 0x1000000 and count 3, 0x1000002 is inside and
		// 0x1000003 is not.
		if (id < each.first_id || id - each.first_id >= each.count)
			continue;
		// Only for a process that was sent the buffer (its record names a
		// port of the caller's as where it went or where it is), or the
		// group's maker.
		const auto* record =
		    static_cast<shared_buffer_record*>(each.area.address) +
		    (id - each.first_id);
		// The record lies in memory shared with other processes and may change at any moment, so
		// each field is loaded once and the check works on those copies.
		const port_id sent = record->sent_to.load(std::memory_order_acquire);
		const port_id arrived =
		    record->arrived_at.load(std::memory_order_acquire);
		if (each.pid != from.pid && ProcessOfPort(sent) != from.pid &&
		    ProcessOfPort(arrived) != from.pid) {
			answer.status = B_NOT_ALLOWED;
			return true;
		}
		// The answer describes the whole group, not just the buffer: its token, first id, count,
		// return port and buffer size, with the memfd of its memory.
		answer.status = B_OK;
		answer.value[0] = each.token;
		answer.value[1] = each.first_id;
		answer.value[2] = each.count;
		answer.value[3] = each.return_port;
		answer.value[4] = each.buffer_size;
		*passFd = each.area.fd;
		return true;
	}
	// No group holds the id, so the B_MEDIA_BAD_BUFFER set at the start stands.
	return true;
}
