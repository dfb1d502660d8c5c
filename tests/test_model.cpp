// Random operation sequences against a small reference model of the Velmor
// node. Each sequence starts from a fresh registered node and drives it
// through its control port with the kit's own messages: input connections,
// output connections that succeed or fail, disconnections in any order,
// buffer groups handed over and taken back, EnableOutput, late notices, run
// modes, data status, and buffers of every kind (timely, late, from another
// time source, for another destination). After every step the node's state,
// what it told its producer and which copies reached which consumer are
// compared with the model; after every sequence every buffer is back in its
// group and no thread is left. rapidcheck generates the sequences and
// shrinks a failing one to a short one; the seed is printed with it.
//
// Threads: the test's thread drives everything; the node and the recording
// sink run their hooks on their own control threads. The node's state is
// read from the test's thread only right after the node has answered a
// request, while its control thread waits for the next message.
//
// VELMOR_MODEL_SEQUENCES sets the number of sequences (10000 unless set);
// RC_PARAMS="seed=N" repeats a run.
#include <gtest/gtest.h>
#include <rapidcheck.h>
#include <rapidcheck/state.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Buffer.h"
#include "BufferGroup.h"
#include "KitPrivate.h"
#include "KitProtocol.h"
#include "KitStats.h"
#include "MediaRoster.h"
#include "TestNodes.h"
#include "TimeSource.h"
#include "Velmor.h"

namespace {

// #pragma mark - the sink

// The sink's inputs, by destination id, and the latency each reports. One
// reports a negative latency, and the last one answers no latency request.
struct sink_input {
	bigtime_t latency;
	bool answers;
};
constexpr sink_input kSinkInputs[] = {
    {0, true},   {3000, true},  {12000, true},  {5001, true}, {15000, true},
    {250, true}, {30000, true}, {-20000, true}, {7000, false}};
constexpr int32 kSinkInputCount =
    static_cast<int32>(sizeof(kSinkInputs) / sizeof(kSinkInputs[0]));

// One copy as the sink saw it.
struct seen_copy {
	int32 destination;
	bigtime_t start_time;
	media_type type;
	media_node_id time_source;
	uint32 size_used;
	size_t size;
	std::vector<uint8> data;
};

// A consumer with many inputs, one per destination id, that records every
// buffer and recycles it at once. Hooks run on its control thread; Take()
// on the test's.
class RecordingSink : public BBufferConsumer, public BMediaEventLooper {
public:
	RecordingSink()
	    : BMediaNode("model sink"), BBufferConsumer(B_MEDIA_RAW_AUDIO),
	      BMediaEventLooper() {}

	~RecordingSink() override { Quit(); }

	std::vector<seen_copy> Take() {
		std::lock_guard<std::mutex> lock(fLock);
		std::vector<seen_copy> copies;
		copies.swap(fCopies);
		return copies;
	}

	BMediaAddOn* AddOn(int32*) const override { return NULL; }

	status_t AcceptFormat(const media_destination&, media_format*) override {
		return B_OK;
	}

	status_t GetNextInput(int32* cookie, media_input* outInput) override {
		if (*cookie < 0 || *cookie >= kSinkInputCount)
			return B_BAD_INDEX;
		outInput->node = Node();
		outInput->destination = media_destination(ControlPort(), *cookie);
		(*cookie)++;
		return B_OK;
	}

	void DisposeInputCookie(int32) override {}

	void BufferReceived(BBuffer* buffer) override {
		const media_header* header = buffer->Header();
		seen_copy copy;
		copy.destination = header->destination;
		copy.start_time = header->start_time;
		copy.type = header->type;
		copy.time_source = header->time_source;
		copy.size_used = header->size_used;
		copy.size = buffer->Size();
		const uint8* data = static_cast<const uint8*>(buffer->Data());
		copy.data.assign(
		    data, data + std::min<size_t>(header->size_used, buffer->Size()));
		{
			std::lock_guard<std::mutex> lock(fLock);
			fCopies.push_back(std::move(copy));
		}
		buffer->Recycle();
	}

	void ProducerDataStatus(const media_destination&, int32,
	                        bigtime_t) override {}

	status_t GetLatencyFor(const media_destination& forWhom,
	                       bigtime_t* outLatency,
	                       media_node_id* outTimeSource) override {
		if (forWhom.port != ControlPort() || forWhom.id < 0 ||
		    forWhom.id >= kSinkInputCount || !kSinkInputs[forWhom.id].answers)
			return B_MEDIA_BAD_DESTINATION;
		*outLatency = kSinkInputs[forWhom.id].latency;
		*outTimeSource = TimeSource()->ID();
		return B_OK;
	}

	status_t Connected(const media_source& producer,
	                   const media_destination& where,
	                   const media_format& format,
	                   media_input* outInput) override {
		outInput->source = producer;
		outInput->destination = where;
		outInput->format = format;
		return B_OK;
	}

	void Disconnected(const media_source&, const media_destination&) override {}

	status_t FormatChanged(const media_source&, const media_destination&, int32,
	                       const media_format&) override {
		return B_OK;
	}

	void HandleEvent(const media_timed_event*, bigtime_t, bool) override {}

private:
	std::mutex fLock;
	std::vector<seen_copy> fCopies;
};

// #pragma mark - the model

enum group_kind { kNoGroup, kNodeGroup, kHandedGroup };

// What the model expects of one output record.
struct model_output {
	int32 id = 0;
	// The sink input it sends to; -1 while open.
	int32 destination = -1;
	// Confirmed by a successful Connect; reserved when it has a destination
	// but is not connected.
	bool connected = false;
	bool enabled = true;
	bigtime_t latency = 0;
	media_type format = B_MEDIA_UNKNOWN_TYPE;
	std::string name;
	group_kind group = kNoGroup;
	int32 group_count = 0;
	size_t group_size = 0;
	uint32 request_size = 0;
};

// The incoming buffers of the sequences, all from one group of the test's.
constexpr size_t kIncomingSize = 256;
constexpr int32 kIncomingCount = 2;

// The node as the model sees it. Every operation here says in a few lines
// what the node must do, written from the node's documented behaviour and
// nothing else.
struct node_model {
	std::vector<model_output> outputs;
	int32 next_id = 1;
	bigtime_t downstream = 0;
	bigtime_t internal = 1;
	bigtime_t event_latency = 0;
	bigtime_t buffer_duration = 0;
	int32 data_status = B_PRODUCER_STOPPED;
	int32 run_mode = BMediaNode::B_INCREASE_LATENCY;
	bool input_connected = false;
	media_type input_format = B_MEDIA_UNKNOWN_TYPE;
	std::string input_name = "Velmor Input";

	node_model() {
		model_output first;
		first.id = 0;
		first.name = "Velmor Output";
		outputs.push_back(first);
	}

	int32 Position(int32 id) const {
		for (size_t i = 0; i < outputs.size(); i++) {
			if (outputs[i].id == id)
				return static_cast<int32>(i);
		}
		return -1;
	}

	void UpdateDownstream() {
		downstream = 0;
		for (const model_output& output : outputs)
			downstream = std::max(downstream, output.latency);
	}

	// The id of the next new output: the lowest one that no record has, of
	// 0 .. n - 1, else n.
	void Renumber() {
		const int32 n = static_cast<int32>(outputs.size());
		next_id = n;
		for (int32 id = 0; id < n; id++) {
			if (Position(id) < 0) {
				next_id = id;
				return;
			}
		}
	}

	void ConnectInput(media_type format, const std::string& name) {
		input_connected = true;
		input_format = format;
		input_name = name;
		if (!outputs.empty()) {
			outputs[0].format = format;
			outputs[0].name = name;
		}
	}

	void DisconnectInput() {
		input_connected = false;
		data_status = B_PRODUCER_STOPPED;
	}

	// PrepareToConnect's status for the record with `id`.
	status_t PrepareStatus(int32 id) const {
		const int32 position = Position(id);
		if (position < 0 || !input_connected)
			return B_MEDIA_BAD_SOURCE;
		if (outputs[position].destination >= 0)
			return B_MEDIA_ALREADY_CONNECTED;
		return B_OK;
	}

	void Reserve(int32 position, int32 destination, media_type format) {
		outputs[position].destination = destination;
		outputs[position].format = format;
	}

	// Connect with the consumer's answer for a reserved record.
	void Confirm(int32 position, bool ok, int32 destination, media_type format,
	             const std::string& name) {
		model_output& output = outputs[position];
		if (!ok) {
			output.destination = -1;
			output.format = input_format;
			return;
		}
		output.destination = destination;
		output.connected = true;
		output.format = format;
		output.latency = kSinkInputs[destination].answers
		                     ? kSinkInputs[destination].latency
		                     : 0;
		UpdateDownstream();
		internal = 50;
		event_latency = downstream + 50;
		buffer_duration = 5000;
		EnlargeGroups();

		model_output open;
		open.id = next_id;
		open.format = input_format;
		open.name = name;
		outputs.push_back(open);
		Renumber();
	}

	void Disconnect(int32 position) {
		if (outputs[position].id < next_id)
			next_id = outputs[position].id;
		outputs.erase(outputs.begin() + position);
		UpdateDownstream();
		event_latency = downstream + internal;
	}

	void HandOver(int32 position, size_t size, int32 count) {
		model_output& output = outputs[position];
		output.group = kHandedGroup;
		output.group_size = size;
		output.group_count = count;
		output.request_size = 0;
	}

	void TakeBack(int32 position) {
		model_output& output = outputs[position];
		if (output.group == kNoGroup)
			return;
		output.group = kNoGroup;
		output.request_size = 0;
	}

	void LateNotice(bigtime_t howMuch) {
		if (run_mode != BMediaNode::B_INCREASE_LATENCY)
			return;
		internal += howMuch;
		event_latency = internal + downstream;
	}

	// How many buffers a group the node makes has: one per (buffer duration
	// + 1) µs of the largest downstream latency, whatever the output's own,
	// and one more. (The input's formats here say nothing of how long a
	// buffer lasts.)
	int32 GroupCount() const {
		return std::max<int32>(
		    1, static_cast<int32>(static_cast<int32>(downstream) /
		                              (buffer_duration + 1) +
		                          1));
	}

	// The first buffer to an output without a group makes one, sized from
	// the incoming buffer.
	void MakeMissingGroups() {
		for (model_output& output : outputs) {
			if (output.destination < 0 || output.group != kNoGroup)
				continue;
			output.group = kNodeGroup;
			output.group_size = kIncomingSize;
			output.group_count = GroupCount();
			output.request_size = kIncomingSize;
		}
	}

	// A connection that raised the downstream latency gives every group the
	// node made, and that is now too small, more buffers of the same size.
	// Handed-over groups stay.
	void EnlargeGroups() {
		for (model_output& output : outputs) {
			if (output.group == kNodeGroup)
				output.group_count = std::max(output.group_count, GroupCount());
		}
	}

	bool IsLate(bool startsLate) const {
		return startsLate && run_mode != BMediaNode::B_OFFLINE &&
		       run_mode != BMediaNode::B_RECORDING;
	}

	bool Pulls() const {
		return run_mode == BMediaNode::B_OFFLINE &&
		       data_status == B_DATA_AVAILABLE && input_connected;
	}
};

// Where every sequence starts: a fresh node whose input is connected.
node_model first_model() {
	node_model model;
	model.ConnectInput(B_MEDIA_RAW_AUDIO, "producer");
	return model;
}

// #pragma mark - the system under test

// What every sequence shares: the sink, the producer's port (the node sends
// its late notices and requests for more buffers there, and nobody but the
// test reads it) and the group of incoming buffers.
struct model_world {
	RecordingSink* sink = NULL;
	port_id producer_port = -1;
	BBufferGroup* incoming = NULL;
	bigtime_t far_future = 0;
};

model_world sWorld;

// One fresh registered node, driven through its control port.
class NodeUnderTest {
public:
	// Registers a fresh node and connects its input, as every sequence
	// starts (see first_model()).
	NodeUnderTest() : fNode(new Velmor(NULL)) {
		fRegistered = BMediaRoster::Roster()->RegisterNode(fNode) == B_OK;
		fPort = fNode->ControlPort();
		if (!fRegistered)
			return;
		kit::connected_request request{};
		request.source = media_source(sWorld.producer_port, 0);
		request.destination = Input();
		request.format.type = B_MEDIA_RAW_AUDIO;
		strcpy(request.name, "producer");
		kit::connected_reply reply{};
		fRegistered = Ask(kit::kConsumerConnected, request, reply) == B_OK;
	}

	~NodeUnderTest() {
		if (fRegistered)
			BMediaRoster::Roster()->ReleaseNode(fNode->Node());
		else
			fNode->Release();
		// Whatever the node still sent its producer goes.
		int32 code;
		char buffer[B_PORT_MAX_MESSAGE_SIZE];
		while (read_port_etc(sWorld.producer_port, &code, buffer,
		                     sizeof(buffer), B_RELATIVE_TIMEOUT, 0) >= 0) {
		}
		sWorld.sink->Take();
	}

	bool Registered() const { return fRegistered; }
	Velmor* Node() const { return fNode; }

	media_source Source(int32 id) const { return media_source(fPort, id); }
	media_destination Input(int32 id = 0) const {
		return media_destination(fPort, id);
	}
	static media_destination SinkInput(int32 id) {
		return media_destination(sWorld.sink->ControlPort(), id);
	}

	template <class Request, class Reply>
	status_t Ask(int32 code, Request& request, Reply& reply) {
		return kit::request(fPort, code, request, reply);
	}

	template <class Request>
	status_t Ask(int32 code, Request& request) {
		kit::plain_reply reply;
		return kit::request(fPort, code, request, reply);
	}

	template <class Message>
	status_t Post(int32 code, const Message& message) {
		return kit::post(fPort, code, &message, sizeof(message));
	}

	// Returns once the node has handled everything sent before.
	status_t Sync() {
		kit::node_ping_request request{};
		return kit::request(fPort, kit::kNodePing, request);
	}

private:
	Velmor* fNode;
	port_id fPort = -1;
	bool fRegistered = false;
};

// What the node told its producer since the last look.
struct producer_mail {
	std::vector<kit::late_notice_message> late;
	std::vector<kit::additional_buffer_message> pulls;
	std::vector<kit::latency_changed_message> latency;
	int32 other = 0;
};

producer_mail read_producer_mail() {
	producer_mail mail;
	alignas(8) char buffer[B_PORT_MAX_MESSAGE_SIZE];
	int32 code;
	ssize_t size;
	while ((size = read_port_etc(sWorld.producer_port, &code, buffer,
	                             sizeof(buffer), B_RELATIVE_TIMEOUT, 0)) >= 0) {
		kit::late_notice_message late;
		kit::additional_buffer_message pull;
		kit::latency_changed_message latency;
		if (code == kit::kProducerLateNotice &&
		    kit::read_message(buffer, size, &late))
			mail.late.push_back(late);
		else if (code == kit::kProducerAdditionalBuffer &&
		         kit::read_message(buffer, size, &pull))
			mail.pulls.push_back(pull);
		else if (code == kit::kProducerLatencyChanged &&
		         kit::read_message(buffer, size, &latency))
			mail.latency.push_back(latency);
		else
			mail.other++;
	}
	return mail;
}

// Compares everything the node shows with the model.
void check_state(const node_model& model, NodeUnderTest& sut) {
	RC_ASSERT(sut.Sync() == B_OK);
	const Velmor* node = sut.Node();
	RC_ASSERT(node->CountOutputs() == static_cast<int32>(model.outputs.size()));
	for (size_t i = 0; i < model.outputs.size(); i++) {
		const model_output& expected = model.outputs[i];
		const output_jack* record = node->OutputAt(static_cast<int32>(i));
		RC_ASSERT(record->output.source == sut.Source(expected.id));
		RC_ASSERT(record->output.destination ==
		          (expected.destination < 0
		               ? media_destination::null
		               : NodeUnderTest::SinkInput(expected.destination)));
		RC_ASSERT(record->output.format.type == expected.format);
		RC_ASSERT(std::string(record->output.name) == expected.name);
		RC_ASSERT(record->enabled == expected.enabled);
		RC_ASSERT(record->latency == expected.latency);
		RC_ASSERT(record->buffer == nullptr);
		RC_ASSERT((record->buffer_group != NULL) ==
		          (expected.group != kNoGroup));
		RC_ASSERT(record->buffer_size == expected.request_size);
		if (record->buffer_group != NULL) {
			int32 count = 0;
			RC_ASSERT(record->buffer_group->CountBuffers(&count) == B_OK);
			RC_ASSERT(count == expected.group_count);
			BBuffer* first = NULL;
			RC_ASSERT(record->buffer_group->GetBufferList(1, &first) == B_OK);
			RC_ASSERT(first->Size() == expected.group_size);
		}
	}
	RC_ASSERT(node->NextOutputID() == model.next_id);
	RC_ASSERT(node->DownstreamLatency() == model.downstream);
	RC_ASSERT(node->InternalLatency() == model.internal);
	RC_ASSERT(node->EventLatency() == model.event_latency);
	RC_ASSERT(node->BufferDuration() == model.buffer_duration);
	RC_ASSERT(node->DataStatus() == model.data_status);
	RC_ASSERT(static_cast<int32>(node->RunMode()) == model.run_mode);
	RC_ASSERT((node->Input().source != media_source::null) ==
	          model.input_connected);
	RC_ASSERT(node->InputFormat().type == model.input_format);
	RC_ASSERT(std::string(node->Input().name) == model.input_name);
}

// Returns once the sink has handled every copy sent to it so far.
status_t sync_sink() {
	kit::node_ping_request request{};
	return kit::request(sWorld.sink->ControlPort(), kit::kNodePing, request);
}

// The producer heard nothing, and no consumer got anything.
void check_quiet() {
	const producer_mail mail = read_producer_mail();
	RC_ASSERT(mail.late.empty());
	RC_ASSERT(mail.pulls.empty());
	RC_ASSERT(mail.latency.empty());
	RC_ASSERT(mail.other == 0);
	RC_ASSERT(sWorld.sink->Take().empty());
}

// After a change of connections: the producer was told the node's new
// latency exactly when the downstream latency changed while the input had a
// producer, and heard nothing else; no consumer got anything.
void check_latency_told(const node_model& before, const node_model& after,
                        NodeUnderTest& sut) {
	const producer_mail mail = read_producer_mail();
	RC_ASSERT(mail.late.empty());
	RC_ASSERT(mail.pulls.empty());
	RC_ASSERT(mail.other == 0);
	const bool told =
	    before.downstream != after.downstream && after.input_connected;
	RC_ASSERT(mail.latency.size() == (told ? 1u : 0u));
	if (told) {
		RC_ASSERT(mail.latency[0].source ==
		          media_source(sWorld.producer_port, 0));
		RC_ASSERT(mail.latency[0].destination == sut.Input());
		RC_ASSERT(mail.latency[0].latency == after.event_latency);
	}
	RC_ASSERT(sWorld.sink->Take().empty());
}

// #pragma mark - the operations

using ModelCommand = rc::state::Command<node_model, NodeUnderTest>;

rc::Gen<media_type> any_format() {
	return rc::gen::element(B_MEDIA_RAW_AUDIO, B_MEDIA_ENCODED_AUDIO,
	                        B_MEDIA_RAW_VIDEO);
}

// A position into the output list: mostly the open output (the last one),
// sometimes any, sometimes an id that names no output.
int32 pick_output_id(const node_model& model) {
	const int32 choice = *rc::gen::inRange(0, 20);
	if (model.outputs.empty() || choice == 0)
		return 77;
	if (choice < 15)
		return model.outputs.back().id;
	return model.outputs[*rc::gen::inRange<size_t>(0, model.outputs.size())].id;
}

struct ConnectInput : ModelCommand {
	media_type format = *any_format();
	int32 name = *rc::gen::inRange(0, 100);
	bool elsewhere = *rc::gen::inRange(0, 8) == 0;

	std::string Name() const { return "input " + std::to_string(name); }

	void apply(node_model& model) const override {
		if (!elsewhere)
			model.ConnectInput(format, Name());
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		kit::connected_request request{};
		request.source = media_source(sWorld.producer_port, 0);
		request.destination = sut.Input(elsewhere ? 1 : 0);
		request.format.type = format;
		strcpy(request.name, Name().c_str());
		kit::connected_reply reply{};
		const status_t status =
		    sut.Ask(kit::kConsumerConnected, request, reply);
		RC_ASSERT(status == (elsewhere ? B_MEDIA_BAD_DESTINATION : B_OK));
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << "connect the input" << (elsewhere ? " elsewhere" : "")
		    << " as \"" << Name() << "\", format " << format;
	}
};

struct DisconnectInput : ModelCommand {
	bool elsewhere = *rc::gen::inRange(0, 8) == 0;

	void apply(node_model& model) const override {
		if (!elsewhere)
			model.DisconnectInput();
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		kit::connection_request request{};
		request.source = media_source(sWorld.producer_port, 0);
		request.destination = sut.Input(elsewhere ? 3 : 0);
		RC_ASSERT(sut.Ask(kit::kConsumerDisconnected, request) == B_OK);
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << "disconnect the input" << (elsewhere ? " elsewhere" : "");
	}
};

// How a connection attempt ends: the consumer accepts, the consumer
// refuses, or nothing follows the reservation yet.
enum connect_outcome { kAccepted, kRefused, kReservedOnly };

struct ConnectOutput : ModelCommand {
	int32 id;
	int32 destination = *rc::gen::inRange(0, kSinkInputCount);
	media_type format = *any_format();
	connect_outcome outcome;
	int32 name = *rc::gen::inRange(0, 100);

	explicit ConnectOutput(const node_model& model)
	    : id(pick_output_id(model)),
	      outcome(static_cast<connect_outcome>(*rc::gen::weightedElement<int>(
	          {{6, kAccepted}, {2, kRefused}, {1, kReservedOnly}}))) {}

	std::string Name() const { return "link " + std::to_string(name); }

	void apply(node_model& model) const override {
		if (model.PrepareStatus(id) != B_OK)
			return;
		const int32 position = model.Position(id);
		model.Reserve(position, destination, format);
		if (outcome != kReservedOnly)
			model.Confirm(position, outcome == kAccepted, destination, format,
			              Name());
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		const status_t expected = model.PrepareStatus(id);
		kit::prepare_request prepare{};
		prepare.source = sut.Source(id);
		prepare.destination = NodeUnderTest::SinkInput(destination);
		prepare.format.type = format;
		kit::prepare_reply prepared{};
		RC_ASSERT(sut.Ask(kit::kProducerPrepareToConnect, prepare, prepared) ==
		          expected);
		if (expected == B_OK) {
			RC_ASSERT(prepared.source == sut.Source(id));
			RC_ASSERT(std::string(prepared.name) ==
			          model.outputs[model.Position(id)].name);
			RC_ASSERT(prepared.format.type == format);
			if (outcome != kReservedOnly) {
				kit::connect_request connect{};
				connect.error = outcome == kAccepted ? B_OK : B_ERROR;
				connect.source = sut.Source(id);
				connect.destination = NodeUnderTest::SinkInput(destination);
				connect.format.type = format;
				strcpy(connect.name, Name().c_str());
				kit::connect_reply named{};
				RC_ASSERT(sut.Ask(kit::kProducerConnect, connect, named) ==
				          B_OK);
			}
		}
		const node_model next = nextState(model);
		check_state(next, sut);
		check_latency_told(model, next, sut);
	}

	void show(std::ostream& out) const override {
		static const char* kOutcomes[] = {"accepted", "refused",
		                                  "reserved only"};
		out << "connect output " << id << " to sink input " << destination
		    << " as \"" << Name() << "\", format " << format << ": "
		    << kOutcomes[outcome];
	}
};

// Completes a reservation left by an earlier ConnectOutput.
struct ConfirmReserved : ModelCommand {
	int32 position;
	bool accepted = *rc::gen::arbitrary<bool>();
	int32 name = *rc::gen::inRange(0, 100);

	explicit ConfirmReserved(const node_model& model)
	    : position(*rc::gen::inRange<int32>(
	          0,
	          std::max<int32>(1, static_cast<int32>(model.outputs.size())))) {}

	std::string Name() const { return "late link " + std::to_string(name); }

	void checkPreconditions(const node_model& model) const override {
		RC_PRE(position < static_cast<int32>(model.outputs.size()));
		RC_PRE(model.outputs[position].destination >= 0);
		RC_PRE(!model.outputs[position].connected);
	}

	void apply(node_model& model) const override {
		const model_output& output = model.outputs[position];
		model.Confirm(position, accepted, output.destination, output.format,
		              Name());
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		const model_output& output = model.outputs[position];
		kit::connect_request connect{};
		connect.error = accepted ? B_OK : B_ERROR;
		connect.source = sut.Source(output.id);
		connect.destination = NodeUnderTest::SinkInput(output.destination);
		connect.format.type = output.format;
		strcpy(connect.name, Name().c_str());
		kit::connect_reply named{};
		RC_ASSERT(sut.Ask(kit::kProducerConnect, connect, named) == B_OK);
		const node_model next = nextState(model);
		check_state(next, sut);
		check_latency_told(model, next, sut);
	}

	void show(std::ostream& out) const override {
		out << "confirm the reserved output at position " << position << ": "
		    << (accepted ? "accepted" : "refused");
	}
};

struct DisconnectOutput : ModelCommand {
	int32 position;
	// 0: its own destination; 1: another destination; 2: an id that names
	// no output.
	int32 aim = *rc::gen::weightedElement<int32>({{8, 0}, {1, 1}, {1, 2}});

	explicit DisconnectOutput(const node_model& model)
	    : position(*rc::gen::inRange<int32>(
	          0,
	          std::max<int32>(1, static_cast<int32>(model.outputs.size())))) {}

	void checkPreconditions(const node_model& model) const override {
		RC_PRE(position < static_cast<int32>(model.outputs.size()));
	}

	// Only a record's own destination removes it, and an open record has
	// none to name.
	bool Removes(const node_model& model) const {
		return aim == 0 && model.outputs[position].destination >= 0;
	}

	void apply(node_model& model) const override {
		if (Removes(model))
			model.Disconnect(position);
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		const model_output& output = model.outputs[position];
		kit::connection_request request{};
		request.source = sut.Source(aim == 2 ? 88 : output.id);
		if (aim == 1)
			request.destination = NodeUnderTest::SinkInput(
			    (std::max(output.destination, 0) + 1) % kSinkInputCount);
		else if (output.destination >= 0)
			request.destination = NodeUnderTest::SinkInput(output.destination);
		RC_ASSERT(sut.Ask(kit::kProducerDisconnect, request) == B_OK);
		const node_model next = nextState(model);
		check_state(next, sut);
		check_latency_told(model, next, sut);
	}

	void show(std::ostream& out) const override {
		static const char* kAims[] = {"", " from another destination",
		                              " under an unknown id"};
		out << "disconnect the output at position " << position << kAims[aim];
	}
};

// A consumer hands the node a group of its own, which the node owns from
// then on.
struct HandOverGroup : ModelCommand {
	int32 id;
	size_t size = *rc::gen::element<size_t>(16, 64, 512);
	int32 count = *rc::gen::inRange(1, 4);

	explicit HandOverGroup(const node_model& model)
	    : id(pick_output_id(model)) {}

	void apply(node_model& model) const override {
		const int32 position = model.Position(id);
		if (position >= 0)
			model.HandOver(position, size, count);
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		BBufferGroup* group = new BBufferGroup(size, count);
		RC_ASSERT(group->InitCheck() == B_OK);
		kit::set_buffer_group_request request{};
		request.source = sut.Source(id);
		request.group = group->ID();
		const status_t status = sut.Ask(kit::kProducerSetBufferGroup, request);
		if (status != B_OK)
			delete group;
		RC_ASSERT(status ==
		          (model.Position(id) >= 0 ? B_OK : B_MEDIA_BAD_SOURCE));
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << "hand output " << id << " a group of " << count << " x " << size
		    << " bytes";
	}
};

// A consumer hands over a group that an output of the node already holds:
// taken as it is for the output that holds it, refused for any other.
struct HandOverHeldGroup : ModelCommand {
	int32 to;
	int32 from;

	explicit HandOverHeldGroup(const node_model& model)
	    : to(*rc::gen::inRange<int32>(
	          0, std::max<int32>(1, static_cast<int32>(model.outputs.size())))),
	      from(*rc::gen::inRange<int32>(
	          0,
	          std::max<int32>(1, static_cast<int32>(model.outputs.size())))) {}

	void checkPreconditions(const node_model& model) const override {
		RC_PRE(to < static_cast<int32>(model.outputs.size()));
		RC_PRE(from < static_cast<int32>(model.outputs.size()));
		RC_PRE(model.outputs[from].group != kNoGroup);
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		RC_ASSERT(sut.Sync() == B_OK);
		kit::set_buffer_group_request request{};
		request.source = sut.Source(model.outputs[to].id);
		request.group = sut.Node()->OutputAt(from)->buffer_group->ID();
		RC_ASSERT(sut.Ask(kit::kProducerSetBufferGroup, request) ==
		          (to == from ? B_OK : B_BAD_VALUE));
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << "hand the output at position " << to
		    << " the group of the one at " << from;
	}
};

// A consumer takes its group back: the node deletes the group it holds,
// and the next buffer makes a new one.
struct TakeBackGroup : ModelCommand {
	int32 id;

	explicit TakeBackGroup(const node_model& model)
	    : id(pick_output_id(model)) {}

	void apply(node_model& model) const override {
		const int32 position = model.Position(id);
		if (position >= 0)
			model.TakeBack(position);
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		kit::set_buffer_group_request request{};
		request.source = sut.Source(id);
		request.group = 0;
		RC_ASSERT(sut.Ask(kit::kProducerSetBufferGroup, request) ==
		          (model.Position(id) >= 0 ? B_OK : B_MEDIA_BAD_SOURCE));
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << "take the group of output " << id << " back";
	}
};

struct EnableOutput : ModelCommand {
	int32 id;
	bool enabled = *rc::gen::arbitrary<bool>();

	explicit EnableOutput(const node_model& model)
	    : id(pick_output_id(model)) {}

	void apply(node_model& model) const override {
		const int32 position = model.Position(id);
		if (position >= 0)
			model.outputs[position].enabled = enabled;
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		kit::enable_output_request request{};
		request.source = sut.Source(id);
		request.enabled = enabled ? 1 : 0;
		RC_ASSERT(sut.Ask(kit::kProducerEnableOutput, request) == B_OK);
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << (enabled ? "enable" : "disable") << " output " << id;
	}
};

struct LateNotice : ModelCommand {
	bigtime_t how_much = *rc::gen::inRange<bigtime_t>(1, 2000);

	void apply(node_model& model) const override { model.LateNotice(how_much); }

	void run(const node_model& model, NodeUnderTest& sut) const override {
		kit::late_notice_message notice{};
		notice.source = sut.Source(0);
		notice.how_much = how_much;
		RC_ASSERT(sut.Post(kit::kProducerLateNotice, notice) == B_OK);
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << "late notice of " << how_much << " us";
	}
};

struct SetRunMode : ModelCommand {
	int32 mode = *rc::gen::inRange<int32>(BMediaNode::B_OFFLINE,
	                                      BMediaNode::B_RECORDING + 1);

	void apply(node_model& model) const override { model.run_mode = mode; }

	void run(const node_model& model, NodeUnderTest& sut) const override {
		RC_ASSERT(BMediaRoster::Roster()->SetRunModeNode(
		              sut.Node()->Node(),
		              static_cast<BMediaNode::run_mode>(mode)) == B_OK);
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override { out << "run mode " << mode; }
};

struct DataStatus : ModelCommand {
	int32 status =
	    *rc::gen::element<int32>(B_DATA_AVAILABLE, B_DATA_AVAILABLE,
	                             B_DATA_NOT_AVAILABLE, B_PRODUCER_STOPPED);
	bool elsewhere = *rc::gen::inRange(0, 8) == 0;

	void apply(node_model& model) const override {
		if (!elsewhere)
			model.data_status = status;
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		kit::data_status_message message{};
		message.destination = sut.Input(elsewhere ? 2 : 0);
		message.status = status;
		message.at_time = 0;
		RC_ASSERT(sut.Post(kit::kConsumerProducerDataStatus, message) == B_OK);
		check_state(nextState(model), sut);
		check_quiet();
	}

	void show(std::ostream& out) const override {
		out << "data status " << status << (elsewhere ? " for elsewhere" : "");
	}
};

enum buffer_kind { kTimely, kLate, kOtherTimeSource, kOtherDestination };

struct SendBuffer : ModelCommand {
	buffer_kind kind = static_cast<buffer_kind>(
	    *rc::gen::weightedElement<int>({{6, kTimely},
	                                    {2, kLate},
	                                    {1, kOtherTimeSource},
	                                    {1, kOtherDestination}}));
	// May claim more than the buffer holds.
	uint32 size_used = *rc::gen::element<uint32>(0, 1, 40, 200, 256, 300);
	media_type type = *any_format();
	int32 pattern = *rc::gen::inRange(0, 1000);

	void apply(node_model& model) const override {
		if (Forwards(model))
			model.MakeMissingGroups();
	}

	bool Forwards(const node_model& model) const {
		return kind != kOtherTimeSource && kind != kOtherDestination &&
		       !model.IsLate(kind == kLate);
	}

	void run(const node_model& model, NodeUnderTest& sut) const override {
		BBuffer* buffer = sWorld.incoming->RequestBuffer(0, 0);
		RC_ASSERT(buffer != nullptr);
		const std::vector<uint8> data = test_pattern(pattern, kIncomingSize);
		memcpy(buffer->Data(), data.data(), data.size());
		media_header* header = buffer->Header();
		header->type = type;
		header->size_used = size_used;
		const bigtime_t startTime =
		    kind == kLate ? 0 : sWorld.far_future + pattern;
		header->start_time = startTime;
		header->time_source =
		    kind == kOtherTimeSource ? 4242 : BTimeSource::System()->ID();
		header->destination = kind == kOtherDestination ? 5 : 0;
		kit::buffer_message message{};
		message.buffer = buffer->ID();
		message.destination = sut.Input();
		const media_buffer_id id = buffer->ID();
		kit_note_buffer_sent(buffer, sut.Input().port);
		if (sut.Post(kit::kConsumerBufferReceived, message) != B_OK)
			buffer->Recycle();

		const node_model next = nextState(model);
		check_state(next, sut);
		RC_ASSERT(sync_sink() == B_OK);
		RC_ASSERT(sWorld.incoming->CountFreeBuffers() == kIncomingCount);

		// Each output with a destination gets one copy, in list order.
		std::vector<seen_copy> copies = sWorld.sink->Take();
		size_t expected = 0;
		const size_t available = std::min<size_t>(size_used, kIncomingSize);
		if (Forwards(model)) {
			for (const model_output& output : next.outputs) {
				if (output.destination < 0)
					continue;
				RC_ASSERT(expected < copies.size());
				const seen_copy& copy = copies[expected++];
				const size_t used = std::min(available, output.group_size);
				RC_ASSERT(copy.destination == output.destination);
				RC_ASSERT(copy.size == output.group_size);
				RC_ASSERT(copy.size_used == used);
				RC_ASSERT(copy.start_time == startTime);
				RC_ASSERT(copy.type == type);
				RC_ASSERT(copy.time_source == BTimeSource::System()->ID());
				RC_ASSERT(copy.data == std::vector<uint8>(data.begin(),
				                                          data.begin() + used));
			}
		}
		RC_ASSERT(copies.size() == expected);

		// A late buffer is reported to the producer; offline, with data
		// available, the next one is asked for.
		const producer_mail mail = read_producer_mail();
		const bool reported =
		    kind != kOtherTimeSource && kind != kOtherDestination &&
		    model.IsLate(kind == kLate) && model.input_connected;
		RC_ASSERT(mail.late.size() == (reported ? 1u : 0u));
		if (reported) {
			RC_ASSERT(mail.late[0].how_much > 0);
			RC_ASSERT(mail.late[0].performance_time == 0);
		}
		const bool pulls = kind != kOtherTimeSource && model.Pulls();
		RC_ASSERT(mail.pulls.size() == (pulls ? 1u : 0u));
		if (pulls)
			RC_ASSERT(mail.pulls[0].previous_buffer == id);
		RC_ASSERT(mail.other == 0);
	}

	void show(std::ostream& out) const override {
		static const char* kKinds[] = {"timely", "late",
		                               "from another time source",
		                               "for another destination"};
		out << "send a " << kKinds[kind] << " buffer, type " << type
		    << ", size_used " << size_used;
	}
};

// The number of sequences: VELMOR_MODEL_SEQUENCES, else 10000.
int sequence_count() {
	const char* value = getenv("VELMOR_MODEL_SEQUENCES");
	if (value != NULL && atoi(value) > 0)
		return atoi(value);
	return 10000;
}

// Sends standard output to /dev/null while it lives: the node prints a line
// for every connection, and thousands of sequences would bury the log.
class QuietStdout {
public:
	QuietStdout() {
		fflush(stdout);
		fSaved = dup(STDOUT_FILENO);
		const int null = open("/dev/null", O_WRONLY);
		dup2(null, STDOUT_FILENO);
		close(null);
	}

	~QuietStdout() {
		fflush(stdout);
		dup2(fSaved, STDOUT_FILENO);
		close(fSaved);
	}

private:
	int fSaved;
};

} // namespace

TEST(NodeModel, RandomOperationSequencesKeepTheNodeExactlyWhereTheModelSays) {
	sWorld.sink = new RecordingSink;
	ASSERT_EQ(test_register(sWorld.sink), B_OK);
	sWorld.producer_port = create_port(64, "model producer");
	ASSERT_GT(sWorld.producer_port, 0);
	sWorld.incoming = new BBufferGroup(kIncomingSize, kIncomingCount);
	sWorld.far_future = system_time() + 10000000000LL;
	// This thread's reply port is made by its first request, and stays.
	ASSERT_EQ(test_sync(sWorld.sink->Node()), B_OK);

	const int32 held = kit_held_buffer_count();
	const int32 groups = kit_group_count();
	const int32 threads = kit_thread_count();
	const int32 ports = kit_port_count();

	rc::detail::TestParams params = rc::detail::configuration().testParams;
	params.maxSuccess = sequence_count();
	params.maxSize = 100;

	std::ostringstream failure;
	{
		QuietStdout quiet;
		const auto result = rc::detail::checkTestable(
		    [&] {
			    {
				    NodeUnderTest sut;
				    RC_ASSERT(sut.Registered());
				    rc::state::check(
				        first_model(), sut, [](const node_model& model) {
					        return rc::state::gen::execOneOfWithArgs<
					            ConnectOutput, ConnectOutput, ConnectOutput,
					            ConnectOutput, ConnectOutput, SendBuffer,
					            SendBuffer, SendBuffer, SendBuffer, SendBuffer,
					            DisconnectOutput, DisconnectOutput,
					            ConnectInput, DisconnectInput, ConfirmReserved,
					            HandOverGroup, HandOverHeldGroup, TakeBackGroup,
					            EnableOutput, LateNotice, SetRunMode,
					            DataStatus>()(model);
				        });
			    }
			    // Nothing of the sequence is left.
			    RC_ASSERT(kit_held_buffer_count() == held);
			    RC_ASSERT(kit_group_count() == groups);
			    RC_ASSERT(kit_thread_count() == threads);
			    RC_ASSERT(kit_port_count() == ports);
		    },
		    rc::detail::TestMetadata(), params);
		if (!result.template is<rc::detail::SuccessResult>()) {
			rc::detail::printResultMessage(result, failure);
			failure << "\nseed " << params.seed
			        << "; run again with RC_PARAMS=\"seed=" << params.seed
			        << "\"\n";
		}
	}
	if (!failure.str().empty())
		ADD_FAILURE() << failure.str();

	test_release(sWorld.sink);
	delete sWorld.incoming;
	delete_port(sWorld.producer_port);
	EXPECT_EQ(kit_held_buffer_count(), 0);
}
