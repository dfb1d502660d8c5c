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

class MEDIAKIT_EXPORT BMediaNode {
public:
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
	BMediaNode* Release();

	const char* Name() const;
	// The id given at registration; 0 before.
	media_node_id ID() const;
	uint64 Kinds() const;
	media_node Node() const;
	run_mode RunMode() const;
	// The node's time source: the system time source until the roster sets
	// another. Never NULL.
	BTimeSource* TimeSource() const;

	// The port made when the node was constructed.
	virtual port_id ControlPort() const;

	// The add-on that made the node, or NULL; `*internalID` receives the
	// flavor's internal id.
	virtual BMediaAddOn* AddOn(int32* internalID) const = 0;

	static void* operator new(size_t size);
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
	explicit BMediaNode(const char* name);
	virtual ~BMediaNode();

	// Run on the control thread, in answer to the roster.
	virtual void Start(bigtime_t performanceTime);
	virtual void Stop(bigtime_t performanceTime, bool immediate);
	virtual void Seek(bigtime_t mediaTime, bigtime_t performanceTime);
	// Called after RunMode() took the new mode.
	virtual void SetRunMode(run_mode mode);
	virtual void TimeWarp(bigtime_t atRealTime, bigtime_t toPerformanceTime);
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
	virtual status_t RequestCompleted(const media_request_info& info);
	// Called by the last Release(); the base deletes the node.
	virtual status_t DeleteHook(BMediaNode* node);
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
