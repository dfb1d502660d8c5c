// The embedded transport: every port is a ring in this process's private
// memory, and ids come from this process's own table (PortIDAllocator, the
// media server's too). Any thread.

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "KitPrivate.h"
#include "transport/KitTransport.h"
#include "wire/PortIDAllocator.h"

namespace {

class EmbeddedTransport;
EmbeddedTransport* sEmbedded = nullptr;

class EmbeddedTransport final : public kit_transport {
public:
	EmbeddedTransport() { sEmbedded = this; }

	const char* Name() const override { return "embedded"; }

	port_id CreatePort(int32 capacity, const char* name) override {
		if (capacity < 1 || capacity > B_MAX_PORT_CAPACITY)
			return B_BAD_VALUE;
		const size_t bytes = PortRing::BytesFor(capacity);
		void* memory =
		    ::operator new(bytes, std::align_val_t(64), std::nothrow);
		if (memory == nullptr)
			return B_NO_MEMORY;

		port_id id;
		{
			std::lock_guard<std::mutex> guard(fLock);
			id = fIDs.Allocate();
		}
		if (id == 0) {
			::operator delete(memory, std::align_val_t(64));
			return B_NO_MORE_PORTS;
		}
		PortRing::Format(memory, capacity, id, name);
		if (!fTable.Install(id, memory, bytes, false, true, &ReleaseMemory)) {
			// Cannot happen: an index comes back to the free ring only
			// once its entry is free.
			::operator delete(memory, std::align_val_t(64));
			GiveBack(id);
			return B_NO_MORE_PORTS;
		}
		return id;
	}

	status_t DeletePort(port_id id) override {
		return fTable.Remove(id, true) ? B_OK : B_BAD_PORT_ID;
	}

	port_ref FindPort(port_id id) override { return fTable.Acquire(id); }

	int32 CountPorts() override { return fTable.Count(); }

	// The roster keeps this process's nodes itself: the registry here only
	// hands out ids, and knows no other process.
	status_t RegisterNode(port_id, uint64, const char*,
	                      media_node_id* outID) override {
		*outID = kit_allocate_node_id();
		return B_OK;
	}
	void UnregisterNode(media_node_id) override {}
	status_t FindNode(media_node_id, media_server::node_record*) override {
		return B_MEDIA_BAD_NODE;
	}
	status_t NextNode(media_node_id, media_server::node_record*) override {
		return B_BAD_INDEX;
	}
	status_t PublishNode(media_node_id, const char*) override {
		return B_NOT_SUPPORTED;
	}
	status_t FindPublishedNode(const char*,
	                           media_server::node_record*) override {
		return B_NAME_NOT_FOUND;
	}
	void NoteConnected(const media_source&, const media_destination&) override {
	}
	void NoteDisconnected(const media_source&,
	                      const media_destination&) override {}
	status_t GetCounts(media_server::counts*) override {
		return B_NOT_SUPPORTED;
	}

	// Buffers: every one is in this process, in its own tables.
	status_t NoteBufferSent(BBuffer* buffer, port_id port) override {
		return kit_local_note_buffer_sent(buffer, port);
	}
	BBuffer* BufferArrived(media_buffer_id id, port_id port) override {
		return kit_local_buffer_arrived(id, port);
	}
	BBufferGroup* AdoptGroup(int32 id, port_id owner, port_id* outPrevious,
	                         status_t* outStatus) override {
		return kit_local_adopt_group(id, owner, outPrevious, outStatus);
	}
	void ReturnGroup(int32 id, port_id owner, port_id previous) override {
		kit_local_return_group(id, owner, previous);
	}

	// A group's memory is one private block, its buffers side by side on
	// 64-byte boundaries.
	status_t MakeGroupMemory(size_t size, int32 count,
	                         group_memory* out) override {
		size_t stride = (size + 63) / 64 * 64;
		if (count < 1 || stride < size ||
		    stride > SIZE_MAX / static_cast<size_t>(count))
			return B_NO_MEMORY;
		void* memory = ::operator new(stride * count, std::align_val_t(64),
		                              std::nothrow);
		if (memory == nullptr)
			return B_NO_MEMORY;
		memset(memory, 0, stride * count);
		out->memory = memory;
		out->bytes = stride * count;
		out->data = static_cast<char*>(memory);
		out->stride = stride;
		out->first_id =
		    fNextBufferID.fetch_add(count, std::memory_order_relaxed);
		out->token = 0;
		out->records = nullptr;
		return B_OK;
	}
	void FreeGroupMemory(group_memory& memory) override {
		::operator delete(memory.memory, std::align_val_t(64));
		memory.memory = nullptr;
	}

private:
	// The last reference to a deleted port is gone: its memory goes, and
	// its index may be used again.
	static void ReleaseMemory(port_table_entry& entry) {
		port_id id = entry.ring.ID();
		::operator delete(entry.ring.Memory(), std::align_val_t(64));
		sEmbedded->GiveBack(id);
	}

	void GiveBack(port_id id) {
		std::lock_guard<std::mutex> guard(fLock);
		fIDs.Free(id);
	}

	PortTable fTable;
	std::atomic<media_buffer_id> fNextBufferID{1};
	std::mutex fLock;
	PortIDAllocator fIDs;
};

} // namespace

kit_transport* kit_make_embedded_transport() {
	return new EmbeddedTransport;
}
