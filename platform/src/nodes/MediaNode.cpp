// BMediaNode: identity, control port, run mode and time source, and the
// handlers of node-level control-port messages (the dispatch of the other
// codes to the node's consumer and producer sides is in NodeDispatch.cpp).
// The handlers run on the node's control thread; the accessors on any
// thread.
#include "MediaNode.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <new>

#include "KitPrivate.h"
#include "KitProtocol.h"
#include "KitStats.h"
#include "MediaRoster.h"
#include "TimeSource.h"

// Undoes a send that its receiver will not handle: the buffer named in the message is looked up as
// having arrived at `port`, then recycled. Messages of other codes, or ones read_message rejects,
// carry no buffer to return and are ignored.
void kit_give_back_sent_buffer(port_id port, int32 code, const void* data,
                               size_t size) {
	kit::buffer_message message;
	if (code != kit::kConsumerBufferReceived ||
	    !kit::read_message(data, size, &message))
		return;
	if (BBuffer* sent = kit_buffer_arrived(message.buffer, port))
		sent->Recycle();
}

// The node starts with one reference, held by its creator, and id 0, which means unregistered. If
// the port cannot be created, the object still exists with a negative port, and RegisterNode later
// refuses it.
BMediaNode::BMediaNode(const char* name)
    : fControlPort(-1), fNodeID(0), fKinds(0), fRunMode(B_INCREASE_LATENCY),
      fTimeSource(BTimeSource::System()), fRefCount(1), fConsumerThis(nullptr),
      fProducerThis(nullptr) {
	fName[0] = '\0';
	if (name != nullptr) {
		// strncpy writes no terminator when the name fills the space, so the last byte is set by
		// hand; longer names are cut.
		strncpy(fName, name, sizeof(fName) - 1);
		fName[sizeof(fName) - 1] = '\0';
	}
	fControlPort = create_port(kit::kControlPortCapacity, fName);
	if (fControlPort < 0)
		fprintf(stderr, "mediakit: node \"%s\": no control port: %s\n", fName,
		        strerror_kit(fControlPort));
}

// The roster entry goes first, so that NodeFor cannot hand out this node while its port is being
// torn down.
BMediaNode::~BMediaNode() {
	if (fNodeID.load() > 0)
		BMediaRoster::Roster()->UnregisterNode(this);
	if (fControlPort > 0) {
		// Buffers that were sent to this node but never read are given back
		// to their groups, so that their producers are not left waiting.
		close_port(fControlPort);
		alignas(8) char buffer[B_PORT_MAX_MESSAGE_SIZE];
		int32 code;
		ssize_t size;
		// The zero timeout ends the loop once the port is empty. A size of 0 is still a message,
		// such as a wake, so only negative results stop the draining.
		while ((size = read_port_etc(fControlPort, &code, buffer,
		                             sizeof(buffer), B_RELATIVE_TIMEOUT, 0)) >=
		       0)
			kit_give_back_sent_buffer(fControlPort, code, buffer, size_t(size));
		delete_port(fControlPort);
	}
}

void* BMediaNode::operator new(size_t size) {
	return ::operator new(size);
}

void BMediaNode::operator delete(void* pointer, size_t size) {
	::operator delete(pointer, size);
}

// Relaxed order is enough for taking a reference: it only has to be counted, and publishes no
// other data.
BMediaNode* BMediaNode::Acquire() {
	fRefCount.fetch_add(1, std::memory_order_relaxed);
	return this;
}

const char* BMediaNode::Name() const {
	return fName;
}

media_node_id BMediaNode::ID() const {
	return fNodeID.load(std::memory_order_relaxed);
}

uint64 BMediaNode::Kinds() const {
	return fKinds.load(std::memory_order_relaxed);
}

// A snapshot: an unregistered node gives id 0, and only the low 32 bits of the kinds are kept.
media_node BMediaNode::Node() const {
	media_node node;
	node.node = ID();
	node.port = fControlPort;
	node.kind = uint32(Kinds());
	return node;
}

BMediaNode::run_mode BMediaNode::RunMode() const {
	return run_mode(fRunMode.load(std::memory_order_relaxed));
}

// The acquire pairs with the release store in HandleNodeMessage, so a thread that sees a new time
// source also sees its contents.
BTimeSource* BMediaNode::TimeSource() const {
	return fTimeSource.load(std::memory_order_acquire);
}

port_id BMediaNode::ControlPort() const {
	return fControlPort;
}

// RegisterNode calls this before NodeRegistered, so the id is already valid when a looper starts
// its thread there.
void BMediaNode::SetRegistered(kit_access, media_node_id id) {
	fNodeID.store(id);
}

// Back at id 0, the destructor skips the roster.
void BMediaNode::SetUnregistered(kit_access) {
	fNodeID.store(0);
}

// These hooks do nothing by default, yet the request is still answered with B_OK, since
// HandleNodeMessage gets no result from them.
void BMediaNode::Start(bigtime_t) {}
void BMediaNode::Stop(bigtime_t, bool) {}
void BMediaNode::Seek(bigtime_t, bigtime_t) {}
void BMediaNode::SetRunMode(run_mode) {}
void BMediaNode::TimeWarp(bigtime_t, bigtime_t) {}
void BMediaNode::Preroll() {}
void BMediaNode::SetTimeSource(BTimeSource*) {}

status_t BMediaNode::HandleMessage(int32, const void*, size_t) {
	return B_ERROR;
}

void BMediaNode::HandleBadMessage(int32 code, const void* data, size_t size) {
	kit::refuse(fName, code, data, size);
}

// Or-ing keeps the kinds added earlier, so one node can be both consumer and producer.
void BMediaNode::AddNodeKind(uint64 kind) {
	fKinds.fetch_or(kind, std::memory_order_relaxed);
}

void BMediaNode::NodeRegistered() {}

status_t BMediaNode::RequestCompleted(const media_request_info&) {
	return B_OK;
}

status_t BMediaNode::DeleteHook(BMediaNode* node) {
	delete node;
	return B_OK;
}

status_t BMediaNode::GetNodeAttributes(media_node_attribute*, size_t) {
	return 0;
}

// In each case, `return` means the message was dealt with and `break` sends it to
// HandleBadMessage. Replies follow the hook, so a requester waits until the hook has run.
void BMediaNode::HandleNodeMessage(int32 code, const void* data, size_t size) {
	switch (code) {
	case kit::kNodeStart:
	case kit::kNodeStop:
	case kit::kNodeSeek:
	case kit::kNodeTimeWarp: {
		kit::node_time_request request;
		if (!kit::read_message(data, size, &request))
			break;
		// other_time depends on the code: for a seek it is the media time to go to, for a warp the
		// real time at which it happens.
		if (code == kit::kNodeStart)
			Start(request.performance_time);
		else if (code == kit::kNodeStop)
			Stop(request.performance_time, request.immediate != 0);
		else if (code == kit::kNodeSeek)
			Seek(request.other_time, request.performance_time);
		else
			TimeWarp(request.other_time, request.performance_time);
		kit::reply(request.header, B_OK);
		return;
	}
	case kit::kNodeSetRunMode: {
		kit::node_value_request request;
		if (!kit::read_message(data, size, &request))
			break;
		// Checked as a plain number before the cast, so no value outside the enum's range reaches
		// fRunMode or the hook.
		if (request.value < B_OFFLINE || request.value > B_RECORDING) {
			kit::reply(request.header, B_BAD_VALUE);
			return;
		}
		// Stored before the hook runs, so RunMode() already gives the new mode inside it.
		fRunMode.store(request.value);
		SetRunMode(run_mode(request.value));
		kit::reply(request.header, B_OK);
		return;
	}
	case kit::kNodeSetTimeSource: {
		kit::node_value_request request;
		if (!kit::read_message(data, size, &request))
			break;
		BTimeSource* timeSource = BTimeSource::ForID(request.value);
		// An unknown id leaves the current time source in place.
		if (timeSource == nullptr) {
			kit::reply(request.header, B_MEDIA_BAD_NODE);
			return;
		}
		fTimeSource.store(timeSource, std::memory_order_release);
		SetTimeSource(timeSource);
		kit::reply(request.header, B_OK);
		return;
	}
	case kit::kNodePreroll:
	case kit::kNodePing: {
		kit::node_ping_request request;
		if (!kit::read_message(data, size, &request))
			break;
		if (code == kit::kNodePreroll)
			Preroll();
		kit::reply(request.header, B_OK);
		return;
	}
	case kit::kNodeQuit:
		// Handled by the control loop itself.
		return;
	case kit::kNodeWake:
		// Only wakes the loop, which then sends what it keeps.
		if (size == 0)
			return;
		break;
	default:
		break;
	}
	HandleBadMessage(code, data, size);
}
