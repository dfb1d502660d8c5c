// The media server's registry: the ports it made (their rings and their
// makers), the nodes registered on them, the connections processes
// recorded, and the groups of shared buffers; and the fresh ids of each.
// The server's one thread.

#include "MediaServer.h"

#include "ServerLimits.h"
#include "wire/GroupArea.h"
#include "wire/PortRing.h"

using namespace server_limits;

MediaServer::port* MediaServer::PortFor(port_id id) {
	if (id <= 0)
		return nullptr;
	port& entry = fPorts[id & kPortIndexMask];
	return entry.id == id ? &entry : nullptr;
}

int MediaServer::OwnerOfPort(port_id id) {
	port* entry = PortFor(id);
	return entry != nullptr ? entry->owner : -1;
}

pid_t MediaServer::ProcessOfPort(port_id id) {
	port* entry = PortFor(id);
	return entry != nullptr ? entry->pid : -1;
}

status_t MediaServer::CreatePort(client& from, int32 capacity, const char* name,
                                 port_id* outID) {
	if (capacity < 1 || capacity > B_MAX_PORT_CAPACITY)
		return B_BAD_VALUE;
	// The server's own port (number 0) is counted for nobody.
	if (fPortIDs.Full() ||
	    (from.number != 0 && !Allow(from, "ports", ProcessOf(from).ports,
	                                kMaxPortsPerProcess, true)))
		return B_NO_MORE_PORTS;
	const size_t bytes = PortRing::BytesFor(capacity);
	shared_area area;
	if (shared_area_create("velmor port", bytes, &area) != B_OK)
		return B_NO_MEMORY;
	const port_id id = fPortIDs.Allocate();
	// The memfd is all zero: only the ring's header is written, and its
	// slots cost memory only once messages use them.
	PortRing::Format(area.address, capacity, id, name, true);

	port& entry = fPorts[id & kPortIndexMask];
	entry.id = id;
	entry.owner = from.number;
	entry.pid = from.pid;
	entry.capacity = capacity;
	entry.area = area;
	if (from.number != 0)
		ProcessOf(from).ports++;
	*outID = id;
	return B_OK;
}

void MediaServer::DeletePort(port_id id) {
	port* entry = PortFor(id);
	if (entry == nullptr)
		return;
	// A connection through a port its maker deleted (a node released while
	// still connected) is undone: a node of another program on its other end
	// is told, as it is when a program dies, so that a consumer learns that
	// its producer went away and a producer stops sending to a consumer that
	// is gone. Nodes of the maker's own program are not told, as within one
	// process.
	const int maker = entry->owner;
	for (size_t i = fConnections.size(); i-- > 0;) {
		if (fConnections[i].source.port == id ||
		    fConnections[i].destination.port == id) {
			Undo(fConnections[i], maker, false);
			RemoveConnection(i);
		}
	}
	PortRing ring;
	if (ring.Attach(entry->area.address, entry->area.size, true))
		ring.MarkDeleted();
	shared_area_release(&entry->area);
	// What it was still owed goes with it.
	fStuckPorts.erase(id);
	if (entry->owner != 0)
		GiveBack(entry->pid, &process::ports);
	entry->id = 0;
	entry->owner = 0;
	entry->pid = 0;
	// Used again after every other free one.
	fPortIDs.Free(id);
}

void MediaServer::RemoveNode(media_node_id id) {
	auto found = fNodes.find(id);
	if (found == fNodes.end())
		return;
	const pid_t pid = found->second.pid;
	fNodes.erase(found);
	GiveBack(pid, &process::nodes);
}

void MediaServer::RemoveConnection(size_t index) {
	const pid_t pid = fConnections[index].pid;
	fConnections.erase(fConnections.begin() + ptrdiff_t(index));
	GiveBack(pid, &process::records);
}

void MediaServer::RemoveGroup(std::map<int32, group>::iterator found) {
	const pid_t pid = found->second.pid;
	if (auto owner = fProcesses.find(pid); owner != fProcesses.end())
		owner->second.buffers -= found->second.count;
	shared_area_release(&found->second.area);
	FreeBufferBlock(found->second.first_id);
	fGroups.erase(found);
	GiveBack(pid, &process::groups);
}

bool MediaServer::NextBufferBlock(media_buffer_id* outFirst) {
	int32 block;
	if (!fFreeBlocks.empty() &&
	    (fFreeBlocks.size() >= kQuarantinedBlocks || fNextBlock >= kBlocks)) {
		block = fFreeBlocks.front();
		fFreeBlocks.pop_front();
	} else if (fNextBlock < kBlocks) {
		block = fNextBlock++;
	} else {
		return false;
	}
	*outFirst = kFirstBufferID + block * kBlockSize;
	return true;
}

void MediaServer::FreeBufferBlock(media_buffer_id first) {
	fFreeBlocks.push_back((first - kFirstBufferID) / kBlockSize);
}

media_node_id MediaServer::NextNodeID() {
	for (;;) {
		media_node_id id = fNextNode;
		fNextNode = fNextNode == INT32_MAX ? kFirstNodeID : fNextNode + 1;
		if (fNodes.count(id) == 0)
			return id;
	}
}

int32 MediaServer::NextGroupToken() {
	for (;;) {
		int32 token = fNextGroup;
		fNextGroup = fNextGroup == INT32_MAX ? 1 : fNextGroup + 1;
		if (fGroups.count(token) == 0)
			return token;
	}
}

int32 MediaServer::CountHeldBuffers() {
	int32 held = 0;
	for (auto& entry : fGroups) {
		auto* records =
		    static_cast<shared_buffer_record*>(entry.second.area.address);
		for (int32 i = 0; i < entry.second.count; i++)
			if (records[i].sent_to.load(std::memory_order_relaxed) > 0 ||
			    records[i].arrived_at.load(std::memory_order_relaxed) > 0)
				held++;
	}
	return held;
}
