// What BMediaNode hands to the sides a node class derives: the dispatch of
// control-port messages by their code to the node itself, its consumer side
// or its producer side, and the stop of a looper's control thread when the
// node's last reference goes. Kept apart so that the base's own file needs
// none of the derived classes' headers. Dispatch runs on the node's control
// thread; Release on any thread.
#include "MediaNode.h"

#include "BufferConsumer.h"
#include "BufferProducer.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "MediaEventLooper.h"
#include "MediaRoster.h"

BMediaNode* BMediaNode::Release() {
	if (fRefCount.fetch_sub(1, std::memory_order_acq_rel) != 1)
		return this;
	// No hook may run while any destructor of the node runs: its control
	// thread ends before the node is unregistered and deleted, whether or
	// not the derived class stops it itself.
	if (auto* looper = dynamic_cast<BMediaEventLooper*>(this))
		looper->Quit();
	if (fNodeID.load() > 0)
		BMediaRoster::Roster()->UnregisterNode(this);
	DeleteHook(this);
	return nullptr;
}

void BMediaNode::DispatchMessage(kit_access, int32 code, const void* data,
                                 size_t size) {
	if (kit::is_node_code(code)) {
		HandleNodeMessage(code, data, size);
	} else if (kit::is_consumer_code(code)) {
		if (fConsumerThis != nullptr) {
			fConsumerThis->HandleConsumerMessage(code, data, size);
		} else {
			HandleBadMessage(code, data, size);
			kit_give_back_sent_buffer(ControlPort(), code, data, size);
		}
	} else if (kit::is_producer_code(code)) {
		if (fProducerThis != nullptr)
			fProducerThis->HandleProducerMessage(code, data, size);
		else
			HandleBadMessage(code, data, size);
	} else if (HandleMessage(code, data, size) != B_OK) {
		HandleBadMessage(code, data, size);
	}
}
