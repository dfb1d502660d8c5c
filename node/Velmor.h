// Velmor: a fan-out node. One input, any number of outputs; every buffer
// that reaches the input is copied, with its timing header, into a fresh
// buffer for each connected output. Each time an output is connected the
// node opens one more, so that a further consumer can always attach.
//
// Threads: the constructor runs on the creating thread, before the control
// thread exists. After NodeRegistered every hook runs on the node's own
// control thread, which is why the node keeps no lock. The destructor stops
// that thread before it tears anything down.
#pragma once

#include "BufferConsumer.h"
#include "BufferGroup.h"
#include "BufferProducer.h"
#include "List.h"
#include "MediaDefs.h"
#include "MediaEventLooper.h"

class BMediaAddOn;

// The node's record of one output. The node owns the record and the buffer
// group in it, whether the node made the group or a consumer handed it over.
struct output_jack {
	// The output as other nodes see it.
	media_output output;
	// The outgoing buffer while a copy is being sent; NULL at all other times.
	BBuffer* buffer = NULL;
	// What EnableOutput last asked for. The fan-out serves the output anyway.
	bool enabled = true;
	// Where this output's buffers come from; NULL until the first buffer for
	// the output makes one, or a consumer hands one over. Owned.
	BBufferGroup* buffer_group = NULL;
	// Whether the node made buffer_group itself (and may replace it with a
	// larger one), rather than a consumer handing it over.
	bool own_group = false;
	// The size asked of buffer_group for each outgoing buffer (0: any).
	uint32 buffer_size = 0;
	// The downstream latency of the output's destination, measured when it
	// was connected; 0 for a record that never was.
	bigtime_t latency = 0;
	// Copies sent to the consumer, and buffers it missed because no copy
	// could go to it in time (no free buffer of its group, its port full).
	int64 sent = 0;
	int64 skipped = 0;
	// Buffers skipped since the last one sent, and the real time of the
	// first of them: an output that keeps skipping in a real-time run mode
	// is let go (see VelmorFanOut.cpp).
	int32 skipped_in_a_row = 0;
	bigtime_t skipping_since = 0;
	// Set when the fan-out decided to let the output go.
	bool let_go = false;
};

class Velmor : public BBufferConsumer,
               public BBufferProducer,
               public BMediaEventLooper {
public:
	// Any thread, before registration. `addOn` may be NULL; it is not owned.
	explicit Velmor(BMediaAddOn* addOn);
	// Any thread but the control thread; stops the control thread first,
	// then releases every output record and its buffer group.
	~Velmor() override;

	// The hooks are public so that a test can call them directly on a node
	// that is not registered (no control thread, so nothing to race with).

	// BMediaNode

	// Any thread; does not block.
	BMediaAddOn* AddOn(int32* internalID) const override;
	// Control thread; does not block. Answers B_ERROR to every message.
	status_t HandleMessage(int32 message, const void* data,
	                       size_t size) override;
	// The registering thread; starts the control thread.
	void NodeRegistered() override;

	// BBufferConsumer (VelmorInput.cpp, VelmorFanOut.cpp, VelmorLatency.cpp)

	// Control thread; does not block.
	status_t AcceptFormat(const media_destination& destination,
	                      media_format* format) override;
	// Control thread; does not block.
	status_t GetNextInput(int32* cookie, media_input* outInput) override;
	// Control thread; does not block.
	void DisposeInputCookie(int32 cookie) override;
	// Control thread; may block until an output's group has a free buffer
	// (in the real-time run modes only while the copy can still be in time).
	void BufferReceived(BBuffer* buffer) override;
	// Control thread; does not block.
	void ProducerDataStatus(const media_destination& forWhom, int32 status,
	                        bigtime_t atPerformanceTime) override;
	// Control thread; does not block.
	status_t GetLatencyFor(const media_destination& forWhom,
	                       bigtime_t* outLatency,
	                       media_node_id* outTimeSource) override;
	// Control thread; does not block.
	status_t Connected(const media_source& producer,
	                   const media_destination& where,
	                   const media_format& withFormat,
	                   media_input* outInput) override;
	// Control thread; does not block.
	void Disconnected(const media_source& producer,
	                  const media_destination& where) override;
	// Control thread; does not block. Refuses every change.
	status_t FormatChanged(const media_source& producer,
	                       const media_destination& consumer, int32 changeTag,
	                       const media_format& format) override;

	// BBufferProducer (VelmorOutput.cpp, VelmorLatency.cpp)

	// Control thread; does not block.
	status_t FormatSuggestionRequested(media_type type, int32 quality,
	                                   media_format* format) override;
	// Control thread; does not block.
	status_t FormatProposal(const media_source& output,
	                        media_format* format) override;
	// Control thread; does not block. Refuses every change.
	status_t FormatChangeRequested(const media_source& source,
	                               const media_destination& destination,
	                               media_format* ioFormat,
	                               int32* _deprecated_) override;
	// Control thread; does not block.
	status_t GetNextOutput(int32* cookie, media_output* outOutput) override;
	// Control thread; does not block.
	status_t DisposeOutputCookie(int32 cookie) override;
	// Control thread; does not block. Takes ownership of `group`.
	status_t SetBufferGroup(const media_source& forSource,
	                        BBufferGroup* group) override;
	// Control thread; does not block.
	status_t GetLatency(bigtime_t* outLatency) override;
	// Control thread; does not block.
	status_t PrepareToConnect(const media_source& what,
	                          const media_destination& where,
	                          media_format* format, media_source* outSource,
	                          char* outName) override;
	// Control thread; blocks while it asks the new consumer for its latency.
	void Connect(status_t error, const media_source& source,
	             const media_destination& destination,
	             const media_format& format, char* ioName) override;
	// Control thread; does not block.
	void Disconnect(const media_source& what,
	                const media_destination& where) override;
	// Control thread; does not block.
	void LateNoticeReceived(const media_source& what, bigtime_t howMuch,
	                        bigtime_t performanceTime) override;
	// Control thread; does not block.
	void EnableOutput(const media_source& what, bool enabled,
	                  int32* _deprecated_) override;

	// BMediaEventLooper (VelmorFanOut.cpp)

	// Control thread; does not block.
	void HandleEvent(const media_timed_event* event, bigtime_t lateness,
	                 bool realTimeEvent = false) override;

	// The node's own methods. Control thread, or any thread while the node
	// is not registered.

	// True when `destination` names the node's input.
	bool IsValidDest(media_destination destination);
	// True when `source` names one of the node's outputs.
	bool IsValidSource(media_source source);
	// Gives `record` a new group of buffers of `size` bytes, as many as the
	// node's downstream latency needs (at least one).
	void AllocateBuffers(output_jack* record, uint32 size);
	// Sets fDownstreamLatency to the largest latency of the output records.
	void FindMaxLatency();

	// Read-only views of the node's state, for tests and hosts. On a
	// registered node, read them only while the control thread is idle.
	int32 CountOutputs() const { return fOutputs.CountItems(); }
	const output_jack* OutputAt(int32 index) const {
		return static_cast<const output_jack*>(fOutputs.ItemAt(index));
	}
	int32 NextOutputID() const { return fNextOutputID; }
	bigtime_t DownstreamLatency() const { return fDownstreamLatency; }
	bigtime_t InternalLatency() const { return fInternalLatency; }
	int32 DataStatus() const { return fDataStatus; }
	const media_format& InputFormat() const { return fInputFormat; }
	const media_input& Input() const { return fInput; }
	using BMediaEventLooper::BufferDuration;
	using BMediaEventLooper::EventLatency;
	using BMediaEventLooper::EventQueue;

private:
	output_jack* FindOutput(const media_source& source) const;
	// Whether `destination` is on this node's own port.
	bool IsOwnDestination(const media_destination& destination) const;
	// Makes a new open record; NULL when memory ran out.
	output_jack* NewOutput(int32 id, const media_format& format,
	                       const char* name, size_t nameLength) const;
	// Appends a new open output named `name` (at most `nameLength` bytes
	// read) and gives fNextOutputID the lowest free id.
	void OpenOutput(const char* name, size_t nameLength);
	// Whether the buffer can no longer arrive in time; reports it if so.
	bool IsLate(const media_header* header);
	// Sends a copy of `buffer` to every output that has a destination.
	void FanOut(BBuffer* buffer);
	// Waits for a free buffer of `record`'s group for a buffer due at
	// `startTime`: offline and recording as long as it takes, in the
	// real-time modes only while the copy can still leave in time. NULL
	// when none came, the group gave none, or the node is shutting down.
	BBuffer* RequestOutputBuffer(output_jack* record, bigtime_t startTime);
	// Counts a buffer the output missed, and marks an output that has
	// missed every buffer for too long to be let go.
	void CountSkipped(output_jack* record);
	// Disconnects, through the roster, every output marked to be let go.
	void LetGoOfStalledOutputs();
	// The two latency updates run when an output is connected or removed.
	void UpdateLatencyOnConnect(output_jack* record);
	void UpdateLatencyOnRemove();
	// Tells the producer the node's new event latency when the downstream
	// latency is no longer `previous`. Does not wait for the producer.
	void TellProducerLatency(bigtime_t previous);
	// Posts the node's event latency to the producer, and notes whether it
	// has to be tried again.
	void PostLatencyChange();
	// How many buffers of `size` bytes a group the node makes needs for the
	// present downstream latency.
	int32 OwnGroupCount(uint32 size) const;
	// How long a buffer of `size` bytes of the input's raw audio lasts, in
	// µs; 0 when the input's format does not tell.
	bigtime_t InputBufferDuration(uint32 size) const;
	// Replaces every group the node made that has fewer buffers than
	// OwnGroupCount asks for with one that has enough. Groups that consumers handed
	// over stay as they are.
	void EnlargeOwnGroups();

	// Copies a name of at most `length` bytes (it need not be terminated
	// within them) into a name field of B_MEDIA_NAME_LENGTH bytes, leaving
	// the field terminated.
	static void CopyName(char* field, const char* name, size_t length);
	// a + b and a - b, held at the ends of the range instead of overflowing.
	static bigtime_t AddSaturated(bigtime_t a, bigtime_t b);
	static bigtime_t SubtractSaturated(bigtime_t a, bigtime_t b);

	BMediaAddOn* fAddOn;
	bigtime_t fDownstreamLatency;
	bigtime_t fInternalLatency;
	int32 fDataStatus;
	int32 fNextOutputID;
	media_format fPreferredFormat;
	media_format fInputFormat;
	media_input fInput;
	// output_jack*, in creation order.
	BList fOutputs;
	// Set while a latency change could not be posted to the producer (its
	// port was full); the next buffers try again until it goes through.
	bool fLatencyUntold;
	// Set when some output is marked to be let go.
	bool fLetGo;
};
