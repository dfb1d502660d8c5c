// libFuzzer target: a Velmor node driven through arbitrary sequences of
// roster operations and buffers. A producer and a consumer with eight
// inputs live beside it; consumers of their own come and go. Every
// operation is one a well-behaved host or node could make: connections and
// disconnections in any order, run modes, time sources and clocks, start,
// stop and seek, buffer groups handed over and taken back, late notices,
// data status, and buffers of every kind. After each input the node's
// outputs must be in shape, no copy may have been corrupted or come out of
// order, and every buffer, group, port and thread must be back.
//
// Threads: libFuzzer's thread drives the roster and the producer; each node
// answers on its own control thread.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include "Buffer.h"
#include "BufferGroup.h"
#include "HarnessNodes.h"
#include "KitProtocol.h"
#include "KitStats.h"
#include "ManualTimeSource.h"
#include "MediaRoster.h"
#include "TimeSource.h"
#include "Velmor.h"

namespace {

constexpr int32 kMaxOperations = 96;
constexpr int32 kSinkInputs = 8;
constexpr int32 kMaxVisitors = 3;
// Long enough for any node of this target to answer; operations that fail
// for a timeout are failures.
constexpr bigtime_t kKitTimeout = 2000000;

[[noreturn]] void fail(const char* what) {
	fprintf(stderr, "fuzz_graph: %s\n", what);
	fflush(stderr);
	abort();
}

struct world {
	HarnessSink* sink;
	HarnessSource* source;
	ManualTimeSource* clock;
	// What the kit had once the target was set up.
	kit_counts counts;
};

world& the_world() {
	static world* sWorld = [] {
		world* w = new world;
		BMediaRoster* roster = BMediaRoster::Roster();
		roster->SetRequestTimeout(kKitTimeout);
		w->sink = new HarnessSink("graph sink", kSinkInputs);
		w->source = new HarnessSource("graph source", 256, 4);
		if (roster->RegisterNode(w->sink) != B_OK ||
		    roster->RegisterNode(w->source) != B_OK)
			fail("cannot register the harness nodes");
		w->clock = new ManualTimeSource(1000000);
		// This thread's reply ports come with its first requests, and stay.
		bigtime_t latency;
		roster->GetLatencyFor(w->source->Node(), &latency);
		harness_ping(w->source->ControlPort(), kKitTimeout);
		w->counts = kit_counts::Now();
		return w;
	}();
	return *sWorld;
}

// One connection from the node to a consumer.
struct link {
	media_output output;
	media_input input;
	// The harness sink's input, or -1 for a visitor.
	int32 sink_input;
	HarnessSink* visitor;
};

class Session {
public:
	Session(world& w, FuzzInput& in)
	    : fWorld(w), fIn(in), fRoster(BMediaRoster::Roster()) {
		fNode = new Velmor(NULL);
		if (fRoster->RegisterNode(fNode) != B_OK)
			fail("cannot register the node");
	}

	void Run() {
		for (int32 i = 0; i < kMaxOperations && !fIn.Empty(); i++)
			Operate(fIn.Byte() % 16);
		CheckOutputs();
		TearDown();
	}

private:
	void Operate(uint8 operation) {
		switch (operation) {
		case 0:
			ConnectInput();
			break;
		case 1:
			if (fInputConnected) {
				fRoster->Disconnect(fWorld.source->ID(), fInput.source,
				                    fNode->ID(), fInput.destination);
				fInputConnected = false;
			}
			break;
		case 2:
		case 3:
			ConnectOutput();
			break;
		case 4:
			DisconnectOutput();
			break;
		case 5:
		case 6:
		case 7:
			Send();
			break;
		case 8:
			fRoster->SetRunModeNode(
			    fNode->Node(),
			    static_cast<BMediaNode::run_mode>(fIn.Byte() % 5 + 1));
			break;
		case 9: {
			const uint8 choice = fIn.Byte();
			if (choice % 4 == 0) {
				fRoster->SetTimeSourceFor(
				    fNode->ID(), choice & 4 ? fWorld.clock->ID()
				                            : BTimeSource::System()->ID());
			} else if (choice % 4 == 1) {
				fWorld.clock->Advance(fIn.Wide() % 100000000);
			} else {
				fWorld.clock->SetNow(fIn.Wide() % 100000000000LL);
			}
			break;
		}
		case 10:
			HandOverGroup();
			break;
		case 11: {
			link* chosen = PickLink();
			if (chosen != NULL && chosen->sink_input >= 0)
				fWorld.sink->SendLateNotice(chosen->sink_input,
				                            fIn.Byte() * 37);
			break;
		}
		case 12:
			fWorld.source->ReportDataStatus(fIn.Byte() % 3 + 1);
			break;
		case 13: {
			link* chosen = PickLink();
			if (chosen != NULL)
				BBufferConsumer::SetOutputEnabled(chosen->output.source,
				                                  chosen->input.destination,
				                                  fIn.Byte() & 1);
			break;
		}
		case 14: {
			const uint8 choice = fIn.Byte();
			const bigtime_t when = fIn.Wide() % 1000000000;
			if (choice % 3 == 0)
				fRoster->StartNode(fNode->Node(), when);
			else if (choice % 3 == 1)
				fRoster->StopNode(fNode->Node(), when, choice & 4);
			else
				fRoster->SeekNode(fNode->Node(), when, when);
			break;
		}
		default:
			Visitor();
			break;
		}
	}

	void ConnectInput() {
		if (fInputConnected)
			return;
		media_output output = fWorld.source->Output();
		media_format format = output.format;
		media_output connectedOutput;
		int32 count = 0;
		media_input input;
		if (fRoster->GetFreeInputsFor(fNode->Node(), &input, 1, &count) !=
		        B_OK ||
		    count < 1)
			fail("the node lists no free input");
		if (fRoster->Connect(output.source, input.destination, &format,
		                     &connectedOutput, &fInput) == B_OK)
			fInputConnected = true;
	}

	// Connects the node's free output to a sink input or a visitor.
	bool ConnectTo(const media_destination& destination, link* out) {
		media_output output;
		int32 count = 0;
		if (fRoster->GetFreeOutputsFor(fNode->Node(), &output, 1, &count) !=
		        B_OK ||
		    count < 1)
			fail("the node lists no free output");
		media_format format = output.format;
		return fRoster->Connect(output.source, destination, &format,
		                        &out->output, &out->input) == B_OK;
	}

	void ConnectOutput() {
		const int32 input = fIn.Byte() % kSinkInputs;
		for (const link& existing : fLinks) {
			if (existing.sink_input == input)
				return;
		}
		fWorld.sink->SetLatency(input, (fIn.Byte() % 8) * 3000);
		link made{};
		made.sink_input = input;
		if (ConnectTo(fWorld.sink->Destination(input), &made))
			fLinks.push_back(made);
	}

	link* PickLink() {
		if (fLinks.empty())
			return NULL;
		return &fLinks[fIn.Byte() % fLinks.size()];
	}

	void Disconnect(const link& gone) {
		fRoster->Disconnect(fNode->ID(), gone.output.source,
		                    gone.visitor != NULL ? gone.visitor->ID()
		                                         : fWorld.sink->ID(),
		                    gone.input.destination);
	}

	void DisconnectOutput() {
		link* chosen = PickLink();
		if (chosen == NULL)
			return;
		Disconnect(*chosen);
		if (chosen->visitor != NULL)
			ReleaseVisitor(chosen->visitor);
		fLinks.erase(fLinks.begin() + (chosen - fLinks.data()));
	}

	void Send() {
		const uint8 kind = fIn.Byte();
		harness_stamp stamp;
		stamp.sequence = fSequence++;
		stamp.size_used = fIn.Byte() * 2;
		stamp.type = kind & 8 ? B_MEDIA_ENCODED_AUDIO : B_MEDIA_RAW_AUDIO;
		const bigtime_t now = fNode->TimeSource()->Now();
		switch (kind % 4) {
		case 0:
			stamp.start_time = now + 10000000000LL;
			break;
		case 1:
			stamp.start_time = now - fIn.Byte() * 1000;
			break;
		case 2:
			stamp.start_time = now + fIn.Byte() * 200;
			break;
		default:
			stamp.start_time = fIn.Wide();
			break;
		}
		if (kind & 16)
			stamp.time_source = 4242;
		media_destination destination = media_destination::null;
		if (kind & 32)
			destination = media_destination(fNode->ControlPort(), 1);
		if (!fInputConnected && destination == media_destination::null)
			destination = media_destination(fNode->ControlPort(), 0);
		const status_t status =
		    fWorld.source->Send(stamp, destination, kKitTimeout);
		if (status == B_TIMED_OUT)
			fail("the producer's buffers did not come back");
	}

	void HandOverGroup() {
		link* chosen = PickLink();
		if (chosen == NULL || chosen->sink_input < 0)
			return;
		const uint8 choice = fIn.Byte();
		BBufferGroup* group = NULL;
		if (choice % 4 != 0)
			group = new BBufferGroup(1 + (choice >> 2) * 16, 1 + choice % 4);
		if (fWorld.sink->HandOverGroup(chosen->sink_input, group) != B_OK)
			delete group;
	}

	// A consumer of its own joins, or one goes away: disconnected properly,
	// or released while the node still sends to it.
	void Visitor() {
		const uint8 choice = fIn.Byte();
		if (choice % 2 == 0 && fVisitors < kMaxVisitors) {
			HarnessSink* visitor = new HarnessSink("visitor", 1);
			if (fRoster->RegisterNode(visitor) != B_OK)
				fail("cannot register a visitor");
			fVisitors++;
			visitor->SetLatency(0, choice * 100);
			link made{};
			made.sink_input = -1;
			made.visitor = visitor;
			if (ConnectTo(visitor->Destination(0), &made))
				fLinks.push_back(made);
			else
				ReleaseVisitor(visitor);
			return;
		}
		for (size_t i = 0; i < fLinks.size(); i++) {
			if (fLinks[i].visitor == NULL)
				continue;
			if (choice & 2)
				Disconnect(fLinks[i]);
			else
				fDropped.push_back(fLinks[i]);
			ReleaseVisitor(fLinks[i].visitor);
			fLinks.erase(fLinks.begin() + i);
			return;
		}
	}

	void ReleaseVisitor(HarnessSink* visitor) {
		const input_tally tally = visitor->TakeTally(0);
		CheckTally(tally);
		if (fRoster->ReleaseNode(visitor->Node()) != B_OK)
			fail("cannot release a visitor");
		fVisitors--;
	}

	static void CheckTally(const input_tally& tally) {
		if (tally.corrupt != 0)
			fail("a consumer received a corrupted copy");
		if (tally.backwards != 0)
			fail("a consumer received copies out of order");
	}

	// Distinct ids, and exactly one open output, the last one: a node that
	// the roster alone connected and disconnected.
	void CheckOutputs() {
		std::vector<media_output> outputs(fLinks.size() + fDropped.size() + 2);
		int32 count = 0;
		if (fRoster->GetAllOutputsFor(fNode->Node(), outputs.data(),
		                              static_cast<int32>(outputs.size()),
		                              &count) != B_OK)
			fail("the node does not list its outputs");
		if (count != static_cast<int32>(fLinks.size() + fDropped.size() + 1))
			fail("the node lists another number of outputs than it has");
		std::set<int32> ids;
		for (int32 i = 0; i < count; i++) {
			if (!ids.insert(outputs[i].source.id).second)
				fail("two outputs have the same id");
			const bool open = outputs[i].destination == media_destination::null;
			if (open != (i == count - 1))
				fail("the open output is not the last one, or not alone");
		}
	}

	void TearDown() {
		if (fInputConnected)
			fRoster->Disconnect(fWorld.source->ID(), fInput.source, fNode->ID(),
			                    fInput.destination);
		for (const link& each : fLinks) {
			Disconnect(each);
			if (each.visitor != NULL)
				ReleaseVisitor(each.visitor);
		}
		if (fRoster->ReleaseNode(fNode->Node()) != B_OK)
			fail("cannot release the node");
		if (harness_ping(fWorld.sink->ControlPort(), 30000000) != B_OK ||
		    harness_ping(fWorld.source->ControlPort(), 30000000) != B_OK)
			fail("a harness node stopped answering");
		for (int32 i = 0; i < kSinkInputs; i++)
			CheckTally(fWorld.sink->TakeTally(i));
		fWorld.sink->Reset();
		fWorld.source->Reset();
		fWorld.clock->SetNow(1000000);
	}

	world& fWorld;
	FuzzInput& fIn;
	BMediaRoster* fRoster;
	Velmor* fNode;
	bool fInputConnected = false;
	media_input fInput;
	std::vector<link> fLinks;
	// Links to visitors released while connected: the node keeps them.
	std::vector<link> fDropped;
	int32 fVisitors = 0;
	int64 fSequence = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8* data, size_t size) {
	world& w = the_world();
	FuzzInput in(data, size);
	Session(w, in).Run();

	if (const char* why = w.counts.LeftBehind(kit_counts::Now(), true))
		fail(why);
	return 0;
}
