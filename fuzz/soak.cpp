// velmor-soak: streams through a graph of two Velmor nodes for a given time
// while consumers come and go, and checks at the end that nothing was lost,
// corrupted or leaked.
//
//   source -> Velmor A -> sink inputs, visitors, and Velmor B
//                         Velmor B -> sink inputs
//
// One driver thread sends numbered buffers and, between them, connects and
// disconnects consumers, hands buffer groups over and takes them back,
// changes run modes, and lets visitors (consumers of their own) join, leave
// and go away while still connected. Because a node handles its messages in
// order, every consumer connected with the roster must receive exactly the
// buffers sent between its connection and its disconnection, in order and
// intact; the driver checks each one when it leaves. At the end every
// buffer must be back in its group, and no group, port, node or thread may
// be left.
//
// Usage: velmor-soak [SECONDS [SEED]]   (60 s and a random seed by default)
// Exit status 0 when everything held, 1 otherwise; a summary on standard
// error. Threads: the driver is the main thread; every node runs its hooks
// on its own control thread.
#include <fcntl.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "BufferGroup.h"
#include "HarnessNodes.h"
#include "KitStats.h"
#include "MediaRoster.h"
#include "OS.h"
#include "Velmor.h"

namespace {

constexpr int32 kSinkInputs = 12;
constexpr size_t kMaxVisitors = 4;
constexpr bigtime_t kFarFuture = 1000000000000000LL;

// One consumer connected to A or B, and what it must receive.
struct consumer_link {
	Velmor* from;
	media_output output;
	media_input input;
	HarnessSink* sink;
	int32 input_index;
	bool visitor;
	// The first buffer it must receive; it must receive every one up to the
	// last buffer sent before it is disconnected.
	int64 first;
};

class Soak {
public:
	Soak(bigtime_t duration, uint64 seed)
	    : fDuration(duration), fRandom(seed), fRoster(BMediaRoster::Roster()) {}

	bool Run() {
		if (!Build())
			return false;
		const bigtime_t end = system_time() + fDuration;
		while (system_time() < end && fProblems == 0) {
			Send();
			if (Chance(8))
				Change();
		}
		TearDown();
		return fProblems == 0;
	}

	void Report(const kit_counts& before) const {
		fprintf(stderr,
		        "velmor-soak: %" PRId64 " buffers sent, %" PRId64
		        " copies checked, %" PRId64 " connections, %" PRId64
		        " visitors (%" PRId64 " gone while connected), %" PRId64
		        " groups handed over\n",
		        fSent, fChecked, fConnections, fVisitorsMade, fVisitorsDropped,
		        fGroupsHanded);
		const kit_counts now = kit_counts::Now();
		fprintf(
		    stderr,
		    "velmor-soak: held buffers %d, groups %d, threads %d, ports %d, "
		    "nodes %d (%s)\n",
		    now.held - before.held, now.groups - before.groups,
		    now.threads - before.threads, now.ports - before.ports,
		    now.nodes - before.nodes,
		    Clean(before) ? "nothing left" : "LEFT BEHIND");
	}

	bool Clean(const kit_counts& before) const {
		return before.LeftBehind(kit_counts::Now(), true) == NULL;
	}

private:
	bool Chance(uint32 oneIn) { return fRandom() % oneIn == 0; }
	uint32 Below(uint32 limit) { return fRandom() % limit; }

	void Problem(const char* what, int64 detail = 0) {
		fprintf(stderr, "velmor-soak: %s (%" PRId64 ")\n", what, detail);
		fProblems++;
	}

	bool Build() {
		fSource = new HarnessSource("soak source", 1024, 8);
		fSink = new HarnessSink("soak sink", kSinkInputs);
		fA = new Velmor(NULL);
		fB = new Velmor(NULL);
		for (BMediaNode* node :
		     {static_cast<BMediaNode*>(fSource),
		      static_cast<BMediaNode*>(fSink), static_cast<BMediaNode*>(fA),
		      static_cast<BMediaNode*>(fB)}) {
			if (fRoster->RegisterNode(node) != B_OK) {
				Problem("cannot register a node");
				return false;
			}
		}
		media_format format = fSource->Output().format;
		media_output output;
		if (fRoster->Connect(fSource->Output().source,
		                     media_destination(fA->ControlPort(), 0), &format,
		                     &output, &fAInput) != B_OK) {
			Problem("cannot connect the source to A");
			return false;
		}
		consumer_link link{};
		if (!ConnectTo(fA, media_destination(fB->ControlPort(), 0), &link)) {
			Problem("cannot connect A to B");
			return false;
		}
		fAToB = link;
		return true;
	}

	bool ConnectTo(Velmor* from, const media_destination& to,
	               consumer_link* link) {
		media_output free;
		int32 count = 0;
		if (fRoster->GetFreeOutputsFor(from->Node(), &free, 1, &count) !=
		        B_OK ||
		    count < 1)
			return false;
		media_format format = free.format;
		if (fRoster->Connect(free.source, to, &format, &link->output,
		                     &link->input) != B_OK)
			return false;
		link->from = from;
		fConnections++;
		return true;
	}

	void Send() {
		harness_stamp stamp;
		stamp.sequence = fSent;
		stamp.size_used = 8 + Below(1017);
		stamp.start_time = kFarFuture + fSent;
		const status_t status = fSource->Send(stamp);
		if (status != B_OK) {
			Problem("the source could not send", status);
			return;
		}
		fSent++;
	}

	// Makes sure every copy that A made has reached B's port, so that what
	// the driver asks of B comes after it.
	void SettleA() {
		if (harness_ping(fA->ControlPort(), 30000000) != B_OK)
			Problem("A stopped answering");
	}

	void Change() {
		switch (Below(10)) {
		case 0:
		case 1:
		case 2:
			Join(Chance(2) ? fA : fB);
			break;
		case 3:
		case 4:
			if (!fLinks.empty())
				Leave(Below(fLinks.size()), true);
			break;
		case 5:
			Visit();
			break;
		case 6:
			HandOverGroup();
			break;
		case 7: {
			static const BMediaNode::run_mode kModes[] = {
			    BMediaNode::B_INCREASE_LATENCY, BMediaNode::B_DROP_DATA,
			    BMediaNode::B_RECORDING, BMediaNode::B_DECREASE_PRECISION};
			fRoster->SetRunModeNode((Chance(2) ? fA : fB)->Node(),
			                        kModes[Below(4)]);
			break;
		}
		default:
			break;
		}
	}

	// A free sink input joins A or B.
	void Join(Velmor* from) {
		std::vector<int32> free;
		for (int32 i = 0; i < kSinkInputs; i++) {
			bool used = false;
			for (const consumer_link& link : fLinks)
				used = used || (!link.visitor && link.input_index == i);
			if (!used)
				free.push_back(i);
		}
		if (free.empty())
			return;
		const int32 input = free[Below(free.size())];
		fSink->SetLatency(input, Below(6) * 4000);
		if (from == fB)
			SettleA();
		fSink->TakeTally(input);
		consumer_link link{};
		link.sink = fSink;
		link.input_index = input;
		link.first = fSent;
		if (ConnectTo(from, fSink->Destination(input), &link))
			fLinks.push_back(link);
		else
			Problem("a sink input could not connect");
	}

	// Disconnects link `index` and checks that it received exactly what was
	// sent while it was connected. A visitor is released afterwards, or,
	// with `proper` false, released while still connected.
	void Leave(size_t index, bool proper) {
		consumer_link link = fLinks[index];
		fLinks.erase(fLinks.begin() + index);
		if (!proper) {
			fVisitorsDropped++;
			fDropped.push_back(link);
			ReleaseVisitor(link.sink);
			return;
		}
		if (link.from == fB)
			SettleA();
		fRoster->Disconnect(link.from->ID(), link.output.source,
		                    link.sink->ID(), link.input.destination);
		const input_tally tally = link.sink->TakeTally(link.input_index);
		const int64 expected = fSent - link.first;
		if (tally.received != expected)
			Problem("a consumer did not receive every buffer",
			        tally.received - expected);
		else if (expected > 0 &&
		         (tally.first != link.first || tally.last != fSent - 1))
			Problem("a consumer received other buffers than were sent",
			        tally.first);
		if (tally.gaps != 0 || tally.backwards != 0)
			Problem("a consumer received buffers out of order");
		if (tally.corrupt != 0)
			Problem("a consumer received corrupted buffers", tally.corrupt);
		fChecked += tally.received;
		if (link.visitor)
			ReleaseVisitor(link.sink);
	}

	// A visitor joins A, or one leaves (now and then without disconnecting
	// first); A's outputs to visitors that went away are disconnected.
	void Visit() {
		size_t visitors = 0;
		for (const consumer_link& link : fLinks)
			visitors += link.visitor ? 1 : 0;
		if (visitors < kMaxVisitors && Chance(2)) {
			HarnessSink* visitor = new HarnessSink("soak visitor", 1);
			if (fRoster->RegisterNode(visitor) != B_OK) {
				Problem("cannot register a visitor");
				return;
			}
			fVisitorsMade++;
			consumer_link link{};
			link.sink = visitor;
			link.input_index = 0;
			link.visitor = true;
			link.first = fSent;
			if (ConnectTo(fA, visitor->Destination(0), &link))
				fLinks.push_back(link);
			else
				Problem("a visitor could not connect");
			return;
		}
		for (size_t i = 0; i < fLinks.size(); i++) {
			if (fLinks[i].visitor) {
				Leave(i, !Chance(3));
				break;
			}
		}
		for (const consumer_link& gone : fDropped)
			fRoster->Disconnect(fA->ID(), gone.output.source, -1,
			                    gone.input.destination);
		fDropped.clear();
	}

	void ReleaseVisitor(HarnessSink* visitor) {
		if (fRoster->ReleaseNode(visitor->Node()) != B_OK)
			Problem("cannot release a visitor");
	}

	// A sink input hands the node that sends to it a group of its own, or
	// takes its group back; the node owns a group it took.
	void HandOverGroup() {
		std::vector<size_t> candidates;
		for (size_t i = 0; i < fLinks.size(); i++) {
			if (!fLinks[i].visitor)
				candidates.push_back(i);
		}
		if (candidates.empty())
			return;
		const consumer_link& link =
		    fLinks[candidates[Below(candidates.size())]];
		BBufferGroup* group = NULL;
		if (Chance(4) == false)
			group = new BBufferGroup(16 + Below(2048), 1 + Below(4));
		if (link.from == fB)
			SettleA();
		const status_t status =
		    link.sink->HandOverGroup(link.input_index, group);
		if (status != B_OK) {
			delete group;
			Problem("a group could not be handed over", status);
			return;
		}
		if (group != NULL)
			fGroupsHanded++;
	}

	void TearDown() {
		while (!fLinks.empty())
			Leave(fLinks.size() - 1, true);
		for (const consumer_link& gone : fDropped)
			fRoster->Disconnect(fA->ID(), gone.output.source, -1,
			                    gone.input.destination);
		fDropped.clear();
		fRoster->Disconnect(fA->ID(), fAToB.output.source, fB->ID(),
		                    fAToB.input.destination);
		fRoster->Disconnect(fSource->ID(), fAInput.source, fA->ID(),
		                    fAInput.destination);
		for (BMediaNode* node :
		     {static_cast<BMediaNode*>(fA), static_cast<BMediaNode*>(fB),
		      static_cast<BMediaNode*>(fSource),
		      static_cast<BMediaNode*>(fSink)}) {
			if (node != NULL && fRoster->ReleaseNode(node->Node()) != B_OK)
				Problem("cannot release a node");
		}
	}

	const bigtime_t fDuration;
	std::mt19937_64 fRandom;
	BMediaRoster* fRoster;
	HarnessSource* fSource = NULL;
	HarnessSink* fSink = NULL;
	Velmor* fA = NULL;
	Velmor* fB = NULL;
	media_input fAInput;
	consumer_link fAToB{};
	std::vector<consumer_link> fLinks;
	// Visitors that went away while connected: A still sends to them until
	// the driver disconnects them.
	std::vector<consumer_link> fDropped;
	int64 fSent = 0;
	int64 fChecked = 0;
	int64 fConnections = 0;
	int64 fVisitorsMade = 0;
	int64 fVisitorsDropped = 0;
	int64 fGroupsHanded = 0;
	int64 fProblems = 0;
};

} // namespace

int main(int argc, char** argv) {
	const double seconds = argc > 1 ? atof(argv[1]) : 60;
	const uint64 seed =
	    argc > 2 ? strtoull(argv[2], NULL, 10) : std::random_device()();
	fprintf(stderr, "velmor-soak: %.0f s, seed %" PRIu64 "\n", seconds, seed);

	// The nodes print a line for every connection; the summary goes to
	// standard error.
	fflush(stdout);
	const int null = open("/dev/null", O_WRONLY);
	if (null >= 0) {
		dup2(null, STDOUT_FILENO);
		close(null);
	}

	// The thread's reply ports come with its first requests and stay.
	{
		HarnessSink* first = new HarnessSink("first", 1);
		BMediaRoster::Roster()->RegisterNode(first);
		harness_ping(first->ControlPort(), 1000000);
		int32 count = 0;
		BMediaRoster::Roster()->GetAllInputsFor(first->Node(), NULL, 0, &count);
		BMediaRoster::Roster()->ReleaseNode(first->Node());
	}
	const kit_counts before = kit_counts::Now();
	Soak soak(static_cast<bigtime_t>(seconds * 1000000), seed);
	const bool held = soak.Run();
	soak.Report(before);
	const bool ok = held && soak.Clean(before);
	fprintf(stderr, "velmor-soak: %s\n", ok ? "passed" : "FAILED");
	return ok ? 0 : 1;
}
