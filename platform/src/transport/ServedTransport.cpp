// The served transport: ports are rings in shared memory that the media
// server makes and hands out, node ids and the registry live in the server,
// and this process's one connection to the server tells it what to undo
// should this process die. Any thread.
//
// A port of another process is opened on first use: the server passes its
// ring's memfd, which is checked and mapped, and from then on a message to
// that port is written straight into the shared ring, with no call to the
// server. A ring the server marked deleted (its maker deleted it, or died)
// refuses every caller; its mapping goes when the entry is used again.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "BufferGroup.h"
#include "KitPrivate.h"
#include "transport/KitTransport.h"
#include "transport/PortTable.h"
#include "transport/ServerConnection.h"
#include "transport/SharedBuffers.h"
#include "wire/KitLocks.h"
#include "wire/ServerProtocol.h"
#include "wire/SharedArea.h"

namespace {

void unmap_ring(port_table_entry& entry) {
	munmap(entry.ring.Memory(), entry.ring.Bytes());
}

void copy_name(char (&to)[media_server::kNameLength], const char* from) {
	memset(to, 0, sizeof(to));
	if (from != nullptr)
		strncpy(to, from, sizeof(to) - 1);
}

void copy_record(const media_server::node_record& from, media_node_info* to) {
	to->node = from.node;
	to->port = from.port;
	to->kinds = from.kinds;
	to->owner_pid = from.owner_pid;
	static_assert(sizeof(to->name) == sizeof(from.name));
	static_assert(sizeof(to->published) == sizeof(from.published));
	memcpy(to->name, from.name, sizeof(to->name));
	memcpy(to->published, from.published, sizeof(to->published));
	to->name[sizeof(to->name) - 1] = '\0';
	to->published[sizeof(to->published) - 1] = '\0';
}

class ServedTransport final : public kit_transport {
public:
	status_t Connect() { return fConnection.Connect(); }

	const char* Name() const override { return "served"; }
	bool UsesMediaServer() const override { return true; }

	port_id CreatePort(int32 capacity, const char* name) override {
		if (capacity < 1 || capacity > B_MAX_PORT_CAPACITY)
			return B_BAD_VALUE;
		media_server::request call = {};
		call.op = media_server::kCreatePort;
		call.value[0] = capacity;
		copy_name(call.name, name);
		media_server::reply answer;
		int fd = -1;
		status_t status = fConnection.Call(call, &answer, &fd);
		if (status != B_OK)
			return status;
		port_id id = answer.value[0];
		status = Map(id, capacity, fd, true);
		if (status != B_OK) {
			Forget(id);
			return status;
		}
		fOwnPorts.fetch_add(1, std::memory_order_relaxed);
		return id;
	}

	status_t DeletePort(port_id id) override {
		{
			port_ref port = fTable.Acquire(id);
			if (!port || !port.Entry()->own)
				return B_BAD_PORT_ID;
			// Every process's callers see it gone at once.
			port->MarkDeleted();
		}
		if (!fTable.Remove(id, true))
			return B_BAD_PORT_ID;
		fOwnPorts.fetch_sub(1, std::memory_order_relaxed);
		Forget(id);
		return B_OK;
	}

	port_ref FindPort(port_id id) override {
		port_ref port = fTable.Acquire(id);
		if (port || id <= 0)
			return port;
		// One caller opens a port; others that want the same one wait for
		// it, and no lock is held across the call to the server.
		{
			std::unique_lock<std::mutex> guard(fOpenLock);
			for (;;) {
				port = fTable.Acquire(id);
				if (port)
					return port;
				if (fOpening.insert(id).second)
					break;
				fOpened.wait(guard);
			}
		}
		media_server::request call = {};
		call.op = media_server::kOpenPort;
		call.value[0] = id;
		media_server::reply answer;
		int fd = -1;
		if (fConnection.Call(call, &answer, &fd) == B_OK)
			Map(id, answer.value[0], fd, false);
		else if (fd >= 0)
			close(fd);
		{
			std::lock_guard<std::mutex> guard(fOpenLock);
			fOpening.erase(id);
		}
		fOpened.notify_all();
		return fTable.Acquire(id);
	}

	int32 CountPorts() override {
		return fOwnPorts.load(std::memory_order_relaxed);
	}

	status_t RegisterNode(port_id port, uint64 kinds, const char* name,
	                      media_node_id* outID) override {
		media_server::request call = {};
		call.op = media_server::kRegisterNode;
		call.value[0] = port;
		call.value[1] = int32(uint32(kinds));
		copy_name(call.name, name);
		media_server::reply answer;
		status_t status = fConnection.Call(call, &answer);
		if (status == B_OK)
			*outID = answer.value[0];
		return status;
	}

	void UnregisterNode(media_node_id id) override {
		media_server::request call = {};
		call.op = media_server::kUnregisterNode;
		call.value[0] = id;
		media_server::reply answer;
		fConnection.Call(call, &answer);
	}

	status_t FindNode(media_node_id id,
	                  media_node_info* out) override {
		media_server::request call = {};
		call.op = media_server::kFindNode;
		call.value[0] = id;
		return NodeCall(call, out);
	}

	status_t NextNode(media_node_id after,
	                  media_node_info* out) override {
		media_server::request call = {};
		call.op = media_server::kNextNode;
		call.value[0] = after;
		return NodeCall(call, out);
	}

	status_t PublishNode(media_node_id id, const char* name) override {
		media_server::request call = {};
		call.op = media_server::kPublishNode;
		call.value[0] = id;
		copy_name(call.name, name);
		media_server::reply answer;
		return fConnection.Call(call, &answer);
	}

	status_t FindPublishedNode(const char* name,
	                           media_node_info* out) override {
		media_server::request call = {};
		call.op = media_server::kFindPublished;
		copy_name(call.name, name);
		return NodeCall(call, out);
	}

	void NoteConnected(const media_source& source,
	                   const media_destination& destination) override {
		ConnectionCall(media_server::kConnected, source, destination);
	}

	void NoteDisconnected(const media_source& source,
	                      const media_destination& destination) override {
		ConnectionCall(media_server::kDisconnected, source, destination);
	}

	status_t GetCounts(media_server_counts* out) override {
		media_server::request call = {};
		call.op = media_server::kCounts;
		media_server::reply answer;
		status_t status = fConnection.Call(call, &answer);
		if (status == B_OK) {
			out->clients = answer.count.clients;
			out->nodes = answer.count.nodes;
			out->ports = answer.count.ports;
			out->connections = answer.count.connections;
			out->groups = answer.count.groups;
			out->held_buffers = answer.count.held_buffers;
		}
		return status;
	}

	// Buffers. A group's memory is an area shared through the server, and
	// its buffers' ids are unique across processes: a buffer sent to a port
	// of another process has its header and destination written into its
	// record, and the receiver maps the group on first sight and takes the
	// buffer from its record (see SharedBuffers.h, and
	// wire/GroupArea.h for the layout).
	BBuffer* ForeignBufferArrived(media_buffer_id id, port_id port) override {
		group_mirror* mirror = MirrorFor(id);
		if (mirror == nullptr)
			return nullptr;
		BBuffer* buffer = mirror->Take(id, port);
		if (buffer == nullptr && ForgetStaleMirror(mirror)) {
			// The mirror was of a group that is gone, whose buffer ids a
			// newer group has now: that one is looked up.
			mirror = MirrorFor(id);
			if (mirror == nullptr)
				return nullptr;
			buffer = mirror->Take(id, port);
		}
		mirror->users.fetch_sub(1, std::memory_order_release);
		return buffer;
	}

	group_memory* MakeGroupMemory(size_t size, int32 count,
	                              status_t* outStatus) override {
		*outStatus = B_NO_MEMORY;
		size_t offset, stride, bytes;
		if (size > INT32_MAX ||
		    !shared_group_layout(size, count, &offset, &stride, &bytes))
			return nullptr;
		port_id returns = ReturnPort();
		if (returns < 0) {
			*outStatus = returns;
			return nullptr;
		}
		media_server::request call = {};
		call.op = media_server::kCreateGroup;
		call.value[0] = count;
		call.value[1] = int32(size);
		call.value[2] = returns;
		media_server::reply answer;
		int fd = -1;
		status_t status = fConnection.Call(call, &answer, &fd);
		if (status != B_OK) {
			*outStatus = status;
			return nullptr;
		}
		const int32 token = answer.value[0];
		const media_buffer_id first = answer.value[1];
		shared_area area;
		if (shared_area_map(fd, bytes, &area) != B_OK) {
			if (fd >= 0)
				close(fd);
			ForgetGroup(token);
			return nullptr;
		}
		close(area.fd);
		// Its id is the server's, unique across processes.
		shared_group_memory* made = new (std::nothrow) shared_group_memory(
		    area.address, bytes, count, offset, stride, first, token,
		    [this, first, token] {
			    {
				    std::lock_guard<std::mutex> guard(fOwnGroupLock);
				    fOwnGroups.erase(first);
			    }
			    ForgetGroup(token);
		    });
		if (made == nullptr) {
			munmap(area.address, bytes);
			ForgetGroup(token);
			return nullptr;
		}
		try {
			std::lock_guard<std::mutex> guard(fOwnGroupLock);
			fOwnGroups[first] = made;
		} catch (const std::bad_alloc&) {
			delete made;
			return nullptr;
		}
		*outStatus = B_OK;
		return made;
	}

private:
	void ForgetGroup(int32 token) {
		media_server::request call = {};
		call.op = media_server::kDeleteGroup;
		call.value[0] = token;
		media_server::reply answer;
		fConnection.Call(call, &answer);
	}

	// The mirror that buffer `id` belongs to, or NULL.
	group_mirror* KnownMirror(media_buffer_id id) {
		auto found = fMirrors.upper_bound(id);
		if (found == fMirrors.begin())
			return nullptr;
		--found;
		group_mirror* mirror = found->second;
		return id - found->first < mirror->buffer_count ? mirror : nullptr;
	}

	// Unmaps the mirrors that nobody uses (no arrival looks at them, no
	// buffer of theirs is held here) once there are kMirrorsKept or more:
	// groups of connections that ended, and groups that are gone. So what
	// a process maps does not grow with the connections it made, and no
	// table fills up. A mirror unmapped while its group still streams here
	// is mapped again by its next buffer. fMirrorLock held.
	void ForgetUnusedMirrors() {
		if (fMirrors.size() < kMirrorsKept)
			return;
		for (auto it = fMirrors.begin(); it != fMirrors.end();) {
			if (it->second->users.load(std::memory_order_acquire) == 0) {
				delete it->second;
				it = fMirrors.erase(it);
			} else {
				++it;
			}
		}
	}

	// A buffer of `mirror`, which the caller uses, was not sent where it
	// arrived: the mirror may be of a group that is gone. Unless someone
	// else uses it too, it is unmapped, and true returned; else it stays,
	// and the caller's use is counted down.
	bool ForgetStaleMirror(group_mirror* mirror) {
		std::lock_guard<std::mutex> guard(fMirrorLock);
		if (mirror->users.load(std::memory_order_acquire) != 1) {
			mirror->users.fetch_sub(1, std::memory_order_release);
			return false;
		}
		fMirrors.erase(mirror->FirstID());
		delete mirror;
		return true;
	}

	// The mirror of the group of another process that buffer `id` belongs
	// to, mapped on first sight, and counted as used (the caller counts it
	// down when done); NULL when no group has it, or when the server did
	// not answer within kFirstSightTimeout (the buffer is then skipped, and
	// counted by the caller as refused). The mirror lock is not held across
	// the call to the server.
	group_mirror* MirrorFor(media_buffer_id id) {
		{
			std::lock_guard<std::mutex> guard(fMirrorLock);
			if (group_mirror* mirror = KnownMirror(id)) {
				mirror->users.fetch_add(1, std::memory_order_relaxed);
				return mirror;
			}
		}
		media_server::request call = {};
		call.op = media_server::kFindBuffer;
		call.value[0] = id;
		media_server::reply answer;
		int fd = -1;
		if (fConnection.Call(call, &answer, &fd, kFirstSightTimeout) != B_OK) {
			if (fd >= 0)
				close(fd);
			return nullptr;
		}
		const int32 first = answer.value[1];
		const int32 count = answer.value[2];
		const port_id returns = answer.value[3];
		const size_t size = size_t(answer.value[4]);
		size_t offset, stride, bytes;
		if (count < 1 || count > BBufferGroup::kMaxBuffersPerGroup ||
		    answer.value[4] <= 0 || id < first || id - first >= count ||
		    !shared_group_layout(size, count, &offset, &stride, &bytes)) {
			if (fd >= 0)
				close(fd);
			return nullptr;
		}
		shared_area area;
		if (shared_area_map(fd, bytes, &area) != B_OK) {
			close(fd);
			return nullptr;
		}
		close(area.fd);
		shared_group_memory* memory = new (std::nothrow) shared_group_memory(
		    area.address, bytes, count, offset, stride, first,
		    answer.value[0], nullptr);
		if (memory == nullptr) {
			munmap(area.address, bytes);
			return nullptr;
		}
		group_mirror* mirror = group_mirror::Make(memory, count, size, returns);
		if (mirror == nullptr)
			return nullptr;
		std::lock_guard<std::mutex> guard(fMirrorLock);
		// Another thread may have mapped the same group meanwhile: its
		// mirror is the one, and this one goes, unseen.
		if (group_mirror* known = KnownMirror(id)) {
			delete mirror;
			known->users.fetch_add(1, std::memory_order_relaxed);
			return known;
		}
		ForgetUnusedMirrors();
		// A mirror of a gone group that began at the same id gives way. One
		// still in use cannot be unmapped: it is let go of, and its memory
		// stays mapped (a rare leak, against a wrong buffer for ever).
		auto stale = fMirrors.find(first);
		if (stale != fMirrors.end()) {
			if (stale->second->users.load(std::memory_order_acquire) == 0)
				delete stale->second;
			fMirrors.erase(stale);
		}
		mirror->users.fetch_add(1, std::memory_order_relaxed);
		fMirrors.emplace(first, mirror);
		return mirror;
	}

	// This process's return port, made with the thread that reads it on
	// first use: buffers that other processes give back arrive there.
	port_id ReturnPort() {
		std::lock_guard<std::mutex> guard(fReturnLock);
		if (fReturnPort > 0)
			return fReturnPort;
		port_id port = CreatePort(kReturnPortCapacity, "buffer returns");
		if (port < 0)
			return port;
		// The kit's own, for the life of the process: not counted with
		// the ports of its nodes and callers.
		fOwnPorts.fetch_sub(1, std::memory_order_relaxed);
		fReturnPort = port;
		fReturnPortMade.store(port, std::memory_order_release);
		std::thread(&ServedTransport::TakeReturns, this, port).detach();
		return port;
	}

	// The return thread. In real time returns come in bursts, a buffer's
	// duration apart: the consumers of one buffer give it back one after
	// another, each as its own thread gets to it, some µs apart. Watching
	// the port through the burst, or being woken for each return, costs
	// far more than the returns themselves. So when a return ends a wait of
	// more than kReturnBurstGapUs, the thread naps kReturnGatherUs, while no
	// writer needs to wake it, and then takes what came meanwhile without
	// waiting. Returns that come closer together, as in an offline stream,
	// are taken as they come. The nap never holds a buffer back from a
	// producer that needs it: a request that finds its group empty takes
	// the queued returns itself (TakeQueuedReturns), and while one waits
	// for a buffer the thread does not nap, and cuts a nap short.
	void TakeReturns(port_id port) {
		for (;;) {
			const bigtime_t waitedFrom = system_time();
			ssize_t size = TakeReturn(port, false);
			if (size == B_BAD_PORT_ID)
				return;
			if (size >= 0 && system_time() - waitedFrom > kReturnBurstGapUs)
				GatherReturns();
			do
				size = TakeReturn(port, true);
			while (size >= 0);
			if (size == B_BAD_PORT_ID)
				return;
		}
	}

	bool TakeQueuedReturns() override {
		const port_id port = fReturnPortMade.load(std::memory_order_acquire);
		if (port <= 0)
			return false;
		// At most a port's worth: anyone may write to the port, and a peer
		// that keeps it full must not keep a producer here.
		bool took = false;
		for (int32 i = 0; i < kReturnPortCapacity; i++) {
			bool recycled = false;
			if (TakeReturn(port, true, &recycled) < 0)
				break;
			took = took || recycled;
		}
		return took;
	}

	void WaitingForReturns(bool waiting) override {
		if (!waiting) {
			fWaitingRequests.fetch_sub(1, std::memory_order_seq_cst);
			return;
		}
		fWaitingRequests.fetch_add(1, std::memory_order_seq_cst);
		if (fGathering.load(std::memory_order_seq_cst))
			fGatherEnd.WakeOne();
	}

	// The return thread's nap over a burst, which a request that waits for
	// a buffer cuts short, and which none then begins: either the thread
	// sees the request counted, or the request sees the nap and wakes it.
	void GatherReturns() {
		const uint32 seen = fGatherEnd.Value();
		fGathering.store(true, std::memory_order_seq_cst);
		if (fWaitingRequests.load(std::memory_order_seq_cst) == 0)
			fGatherEnd.Wait(seen, false, system_time() + kReturnGatherUs);
		fGathering.store(false, std::memory_order_seq_cst);
	}

	// Reads one return from `port`, waiting for it unless `immediate`, and
	// takes the buffer back: a buffer comes back only when it was sent to
	// the port the message names, with the token of that delivery, and
	// only once. Its record stops saying where it arrived first, and the
	// kit's tables then take it back and recycle it in one step. What
	// read_port gave: the size read, B_WOULD_BLOCK, B_BAD_PORT_ID;
	// `*outRecycled`, if given: whether a buffer was recycled.
	ssize_t TakeReturn(port_id port, bool immediate,
	                   bool* outRecycled = nullptr) {
		buffer_returned_message message;
		int32 code = 0;
		const ssize_t size =
		    immediate ? read_port_etc(port, &code, &message, sizeof(message),
		                              B_RELATIVE_TIMEOUT, 0)
		              : read_port(port, &code, &message, sizeof(message));
		if (size != ssize_t(sizeof(message)) || code != kBufferReturnedCode)
			return size;
		{
			std::lock_guard<std::mutex> guard(fOwnGroupLock);
			if (shared_group_memory* memory = OwnGroupOf(message.buffer))
				memory->ClearReturned(message.buffer, message.port,
				                      message.delivery);
		}
		const bool recycled = kit_recycle_returned(message.buffer, message.port,
		                                           message.delivery);
		if (outRecycled != nullptr)
			*outRecycled = recycled;
		return size;
	}

	status_t Map(port_id id, int32 capacity, int fd, bool own) {
		if (fd < 0 || capacity < 1 || capacity > B_MAX_PORT_CAPACITY) {
			if (fd >= 0)
				close(fd);
			return B_BAD_PORT_ID;
		}
		shared_area area;
		const size_t bytes = PortRing::BytesFor(capacity);
		if (shared_area_map(fd, bytes, &area) != B_OK) {
			close(fd);
			return B_BAD_PORT_ID;
		}
		// The mapping keeps the memory; the descriptor is no longer needed.
		close(area.fd);
		if (!fTable.Install(id, area.address, bytes, true, own, &unmap_ring)) {
			munmap(area.address, bytes);
			return B_NO_MORE_PORTS;
		}
		return B_OK;
	}

	void Forget(port_id id) {
		media_server::request call = {};
		call.op = media_server::kDeletePort;
		call.value[0] = id;
		media_server::reply answer;
		fConnection.Call(call, &answer);
	}

	status_t NodeCall(media_server::request& call, media_node_info* out) {
		media_server::reply answer;
		status_t status = fConnection.Call(call, &answer);
		if (status == B_OK)
			copy_record(answer.node, out);
		return status;
	}

	// The memory of this process's group that buffer `id` belongs to, or
	// NULL. fOwnGroupLock held.
	shared_group_memory* OwnGroupOf(media_buffer_id id) {
		auto found = fOwnGroups.upper_bound(id);
		if (found == fOwnGroups.begin())
			return nullptr;
		--found;
		return found->second->RecordOf(id) != nullptr ? found->second
		                                              : nullptr;
	}

	void ConnectionCall(uint32 op, const media_source& source,
	                    const media_destination& destination) {
		media_server::request call = {};
		call.op = op;
		call.source = {source.port, source.id};
		call.destination = {destination.port, destination.id};
		media_server::reply answer;
		fConnection.Call(call, &answer);
	}

	static constexpr int32 kReturnPortCapacity = 256;
	// A wait for a return that long ends a gap between bursts; the return
	// thread then naps that long to gather the rest of the burst.
	static constexpr bigtime_t kReturnBurstGapUs = 500;
	static constexpr bigtime_t kReturnGatherUs = 200;
	// How many mirrors a process keeps before it unmaps the unused ones.
	static constexpr size_t kMirrorsKept = 64;
	// How long a consumer's first sight of a group may wait for the server.
	static constexpr bigtime_t kFirstSightTimeout = 1000000;

	ServerConnection fConnection;
	PortTable fTable;
	std::mutex fMirrorLock;
	std::map<media_buffer_id, group_mirror*> fMirrors;
	// This process's own groups, by their first buffer id: the return
	// thread clears the records of buffers that come back.
	std::mutex fOwnGroupLock;
	std::map<media_buffer_id, shared_group_memory*> fOwnGroups;
	std::mutex fReturnLock;
	port_id fReturnPort = 0;
	// fReturnPort once made, for requests that take queued returns.
	std::atomic<port_id> fReturnPortMade{0};
	// Requests waiting for a buffer now, and whether the return thread
	// naps over a burst (woken through fGatherEnd).
	std::atomic<int32> fWaitingRequests{0};
	std::atomic<bool> fGathering{false};
	kit_wait_word fGatherEnd;
	// The ports being opened now, by one caller each; the others wait on
	// fOpened.
	std::mutex fOpenLock;
	std::condition_variable fOpened;
	std::set<port_id> fOpening;
	std::atomic<int32> fOwnPorts{0};
};

} // namespace

kit_transport* kit_make_served_transport(status_t* outStatus) {
	ServedTransport* transport = new ServedTransport;
	*outStatus = transport->Connect();
	if (*outStatus != B_OK) {
		delete transport;
		return nullptr;
	}
	return transport;
}
