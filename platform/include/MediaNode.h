// The base of every media node: its name, identity, control port, run mode
// and time source, and the hooks the kit calls on the node's control thread.
#pragma once

#include <atomic>

#include "MediaDefs.h"
#include "MediaKitExport.h"
#include "OS.h"

class BBufferConsumer;
class BBufferProducer;
class BMediaAddOn;
class BMediaRoster;
class BTimeSource;

// Only the kit can make one: it marks the entry points that the roster and
// the control loop call, and that nodes must not call on each other.
class kit_access {
	friend class BMediaRoster;
	friend class BMediaNode;
	friend class BMediaEventLooper;
	kit_access() = default;
};

// The base of every node: its name, identity, control port, run mode and time
// source, and the hooks the kit calls on the node's control thread. The most
// derived class constructs it (it is a virtual base).
class MEDIAKIT_EXPORT BMediaNode {
public:
	// How a node keeps time. B_OFFLINE has no clock: every event is due at
	// once. The others run in real time and tell a node what to do with a
	// buffer that comes late: drop it (B_DECREASE_PRECISION, B_DROP_DATA),
	// drop it and raise its latency (B_INCREASE_LATENCY), or take it anyway
	// (B_RECORDING).
	enum run_mode {
		B_OFFLINE = 1,
		B_DECREASE_PRECISION,
		B_INCREASE_LATENCY,
		B_DROP_DATA,
		B_RECORDING,
	};

	// Reference counting: the roster's RegisterNode leaves the count at 1;
	// the last Release() unregisters the node and calls DeleteHook.
	BMediaNode* Acquire();
	// Takes back one reference; the last stops the node's control thread
	// (if it is a BMediaEventLooper), unregisters the node and calls
	// DeleteHook, and then returns NULL. Otherwise returns the node. Call it
	// from any thread but the node's own control thread.
	BMediaNode* Release();

	// The name the node was made with, cut to B_MEDIA_NAME_LENGTH - 1
	// characters.
	const char* Name() const;
	// The id given at registration; 0 before.
	media_node_id ID() const;
	// The node's kinds, node_kind bits: each base class adds its own.
	uint64 Kinds() const;
	// The node as others see it: id, control port and kinds.
	media_node Node() const;
	// The node's run mode; B_INCREASE_LATENCY until the roster sets another.
	run_mode RunMode() const;
	// The node's time source: the system time source until the roster sets
	// another. Never NULL.
	BTimeSource* TimeSource() const;

	// The port made when the node was constructed.
	virtual port_id ControlPort() const;

	// The add-on that made the node, or NULL; `*internalID` receives the
	// flavor's internal id.
	virtual BMediaAddOn* AddOn(int32* internalID) const = 0;

	// Nodes are made with new.
	static void* operator new(size_t size);
	// And deleted by DeleteHook.
	static void operator delete(void* pointer, size_t size);

	// The kit's dispatch of one message read from the control port, on the
	// control thread: node, consumer and producer codes go to the kit's own
	// handlers, every other code to HandleMessage.
	void DispatchMessage(kit_access, int32 code, const void* data, size_t size);
	// Called by the roster once it gave the node its id.
	void SetRegistered(kit_access, media_node_id id);
	// Called by the roster before it deletes the node's registration.
	void SetUnregistered(kit_access);

protected:
	// A node named `name`, with its control port made now; it gets its id when
	// registered.
	explicit BMediaNode(const char* name);
	virtual ~BMediaNode();

	// Starts the node at `performanceTime`, in answer to the roster's
	// StartNode; the base does nothing. This hook and the ones below run on
	// the control thread.
	virtual void Start(bigtime_t performanceTime);
	// Stops the node at `performanceTime`, or at once when `immediate`; the
	// base does nothing.
	virtual void Stop(bigtime_t performanceTime, bool immediate);
	// Moves the node to media time `mediaTime` at `performanceTime`; the base
	// does nothing.
	virtual void Seek(bigtime_t mediaTime, bigtime_t performanceTime);
	// Called after RunMode() took the new mode.
	virtual void SetRunMode(run_mode mode);
	// At real time `atRealTime`, performance time jumps to `toPerformanceTime`;
	// the base does nothing.
	virtual void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime);
	// Gets ready to start without delay (the roster's PrerollNode); returns
	// when ready. The base does nothing.
	virtual void Preroll();
	// Called after TimeSource() took the new time source.
	virtual void SetTimeSource(BTimeSource* timeSource);

	// Messages whose codes the kit does not know. Returns B_OK when the node
	// handled the message; the base returns B_ERROR.
	virtual status_t HandleMessage(int32 message, const void* data,
	                               size_t size);
	// A message that neither the kit nor the node could use: a line on
	// standard error.
	void HandleBadMessage(int32 code, const void* data, size_t size);

	// Adds to the node's kinds; the base classes call it from their
	// constructors.
	void AddNodeKind(uint64 kind);

	// Called by the roster right after registration, on the registering
	// thread, before any other hook.
	virtual void NodeRegistered();
	// A request this node made of another (a format change, say) has been
	// answered, as `info` tells. The base answers B_OK.
	virtual status_t RequestCompleted(const media_request_info& info);
	// Called by the last Release(); the base deletes the node.
	virtual status_t DeleteHook(BMediaNode* node);
	// Copies up to `inMaxCount` of the node's attributes into `outAttributes`
	// and returns how many; the base has none and returns 0.
	virtual status_t GetNodeAttributes(media_node_attribute* outAttributes,
	                                   size_t inMaxCount);

private:
	friend class BMediaRoster;
	friend class BBufferConsumer;
	friend class BBufferProducer;
	friend class BMediaEventLooper;

	// Node-level requests: start, stop, seek, run mode, time source, time
	// warp, preroll, and the queries that need no consumer or producer.
	void HandleNodeMessage(int32 code, const void* data, size_t size);

	BMediaNode(const BMediaNode&) = delete;
	BMediaNode& operator=(const BMediaNode&) = delete;

	char fName[B_MEDIA_NAME_LENGTH];
	port_id fControlPort;
	std::atomic<media_node_id> fNodeID;
	std::atomic<uint64> fKinds;
	std::atomic<int32> fRunMode;
	std::atomic<BTimeSource*> fTimeSource;
	std::atomic<int32> fRefCount;
	BBufferConsumer* fConsumerThis;
	BBufferProducer* fProducerThis;
};
