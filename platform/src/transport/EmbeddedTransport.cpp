// The embedded transport: every port is a ring in this process's private
// memory, and ids come from this process's own table (PortIDAllocator, the
// media server's too). Any thread.

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

#include "KitPrivate.h"
#include "transport/KitTransport.h"
#include "transport/PortTable.h"
#include "wire/PortIDAllocator.h"

namespace {

// A group's memory is one private block, its buffers side by side on
// 64-byte boundaries; nobody else maps it, so where its buffers go is the
// kit's tables' business alone.
class private_group_memory final : public group_memory {
public:
	~private_group_memory() override {
		::operator delete(data, std::align_val_t(64));
	}
	void BufferSent(BBuffer*, port_id) override {}
	void BufferArrived(BBuffer*, port_id) override {}
};

class EmbeddedTransport;
EmbeddedTransport* sEmbedded = nullptr;

class EmbeddedTransport final : public kit_transport {
public:
	EmbeddedTransport() { sEmbedded = this; }

	const char* Name() const override { return "embedded"; }
	bool UsesMediaServer() const override { return false; }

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
	status_t FindNode(media_node_id, media_node_info*) override {
		return B_MEDIA_BAD_NODE;
	}
	status_t NextNode(media_node_id, media_node_info*) override {
		return B_BAD_INDEX;
	}
	status_t PublishNode(media_node_id, const char*) override {
		return B_NOT_SUPPORTED;
	}
	status_t FindPublishedNode(const char*, media_node_info*) override {
		return B_NAME_NOT_FOUND;
	}
	void NoteConnected(const media_source&, const media_destination&) override {
	}
	void NoteDisconnected(const media_source&,
	                      const media_destination&) override {}
	status_t GetCounts(media_server_counts*) override {
		return B_NOT_SUPPORTED;
	}

	// Buffers: every one is in this process, in its own tables.
	BBuffer* ForeignBufferArrived(media_buffer_id, port_id) override {
		return nullptr;
	}
	bool TakeQueuedReturns() override { return false; }
	void WaitingForReturns(bool) override {}

	group_memory* MakeGroupMemory(size_t size, int32 count,
	                              status_t* outStatus) override {
		*outStatus = B_NO_MEMORY;
		size_t stride = (size + 63) / 64 * 64;
		if (count < 1 || stride < size ||
		    stride > SIZE_MAX / static_cast<size_t>(count))
			return nullptr;
		private_group_memory* made = new (std::nothrow) private_group_memory;
		if (made == nullptr)
			return nullptr;
		void* memory = ::operator new(stride * count, std::align_val_t(64),
		                              std::nothrow);
		if (memory == nullptr) {
			delete made;
			return nullptr;
		}
		memset(memory, 0, stride * count);
		made->data = static_cast<char*>(memory);
		made->stride = stride;
		made->first_id =
		    fNextBufferID.fetch_add(count, std::memory_order_relaxed);
		made->group_id = fNextGroupID.fetch_add(1, std::memory_order_relaxed);
		*outStatus = B_OK;
		return made;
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
	std::atomic<int32> fNextGroupID{1};
	std::mutex fLock;
	PortIDAllocator fIDs;
};

} // namespace

kit_transport* kit_make_embedded_transport() {
	return new EmbeddedTransport;
}
