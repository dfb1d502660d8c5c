// velmor-run's SRT endpoints for one run; see SrtSession.h. Main thread.
#include "SrtSession.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "HostSource.h"
#include "MediaRoster.h"
#include "OS.h"
#include "TimeSource.h"

namespace {

// At most this many callers of the listeners at once; those beyond are
// closed as they come.
constexpr size_t kMaxCallers = 64;
// The summary keeps the lines of at most this many callers that left.
constexpr int kKeptCallers = 1024;
// A caller whose messages are dropped (its peer does not take them) for
// this long is let go.
constexpr bigtime_t kStallLimit = 3000000;
// The pause between two tries at taking the input's caller; it also bounds how late a signal is
// noticed while nobody calls.
constexpr bigtime_t kAcceptPoll = 20000;
constexpr bigtime_t kSendPoll = 5000;
// Beyond the latency, counted from the last acknowledgement: the time the
// peer's reader takes to read what libsrt delivered.
constexpr bigtime_t kDeliveryMargin = 30000;

// The buffer holds the longest text: four 64-bit counts of up to 20 characters, an int of up to 11
// and 54 fixed characters make 145 of the 200 bytes.
std::string stats_text(const srt_peer_stats& stats) {
	if (!stats.valid)
		return "no statistics";
	char text[200];
	snprintf(text, sizeof(text),
	         "%" PRId64 " packets, %" PRId64 " lost, %" PRId64
	         " retransmitted, %" PRId64 " dropped, latency %d ms",
	         stats.packets, stats.lost, stats.retransmitted, stats.dropped,
	         stats.latency);
	return text;
}

// Brings its own leading comma, so that PrintSummary() can put it straight after the address and a
// caller without a stream id leaves no trace.
std::string stream_id_text(const std::string& id) {
	return id.empty() ? std::string() : ", streamid \"" + id + "\"";
}

} // namespace

int SrtSession::Open(const job_options& options,
                     std::unique_ptr<SrtSession>* out) {
	start_srt(options.verbose);
	// The constructor is private, so std::make_unique could not reach it from outside the class.
	out->reset(new SrtSession(options.srt));
	return kExitOK;
}

// Keeps its own copy of the options; the labels and the listener list are read from it until the
// summary.
SrtSession::SrtSession(const srt_options& options) : fOptions(options) {}

SrtSession::~SrtSession() {
	// The nodes are gone; the sockets go last.
	for (sink_entry& sink : fSinks) {
		if (sink.socket != SRT_INVALID_SOCK)
			srt_close(sink.socket);
	}
	// Callers already let go keep their entry for the summary, but LetGo() has set their socket to
	// SRT_INVALID_SOCK, so it is not closed a second time.
	for (caller_entry& caller : fCallers) {
		if (caller.socket != SRT_INVALID_SOCK)
			srt_close(caller.socket);
	}
	for (SRTSOCKET listener : fListeners)
		srt_close(listener);
	if (fInputSocket != SRT_INVALID_SOCK)
		srt_close(fInputSocket);
}

// The latency in microseconds, of the peer's receiving side when we send and of our own when we
// receive. The statistics are asked first and the socket option only when they give nothing
// positive; if both fail the result is 0. 120 ms comes back as 120000.
bigtime_t SrtSession::LatencyOf(SRTSOCKET socket, bool sending) {
	srt_peer_stats stats = srt_stats_of(socket, sending);
	int ms = stats.valid ? stats.latency : 0;
	if (ms <= 0) {
		int length = sizeof(ms);
		srt_getsockflag(socket, sending ? SRTO_PEERLATENCY : SRTO_RCVLATENCY,
		                &ms, &length);
	}
	return static_cast<bigtime_t>(std::max(ms, 0)) * 1000;
}

// Blocks until there is a peer, an error or, as a listener, a signal. The format, tally and label
// are set only on success, and the connected socket stays in fInputSocket for MakeSource() to hand
// to the node.
int SrtSession::OpenSource(const job_options& options, SignalWatcher& signals,
                           media_format* format,
                           std::shared_ptr<SourceTally>* tally,
                           std::string* label, std::string* error) {
	const srt_endpoint& peer = fOptions.inputPeer;
	const std::string name = "srt " + peer.Label();
	if (peer.mode == srt_endpoint::kListener) {
		srt_open_result listening = srt_open_listener(peer);
		if (listening.socket == SRT_INVALID_SOCK) {
			*error = name + ": " + listening.error;
			return kExitFile;
		}
		fprintf(stderr, "velmor-run: %s: waiting for a caller\n",
		        name.c_str());
		std::string address;
		for (;;) {
			fInputSocket = srt_accept_caller(listening.socket, &address);
			if (fInputSocket != SRT_INVALID_SOCK)
				break;
			if (signals.Signal() != 0) {
				srt_close(listening.socket);
				*error = name + ": no caller came";
				return SignalWatcher::ExitStatusFor(signals.Signal());
			}
			snooze(kAcceptPoll);
		}
		// The input takes a single peer, so listening ends with the first caller; the accepted
		// socket lives on without the listener.
		srt_close(listening.socket);
		fInputLabel = peer.Label() + " <- " + address;
	} else {
		srt_open_result connected = srt_open_connected(peer);
		if (connected.socket == SRT_INVALID_SOCK) {
			*error = name + ": " + connected.error;
			return kExitFile;
		}
		fInputSocket = connected.socket;
		fInputLabel = peer.Label();
	}

	const int32 rate = options.rate;
	const int32 channels = options.channels;
	*format = host_audio_format(static_cast<float>(rate),
	                            static_cast<uint32>(channels),
	                            fOptions.sampleFormat, options.framesPerBuffer);
	// Without --seconds the length stays -1. With it the length is rounded to whole frames but is
	// at least one: 2.5 s at 48000 Hz gives 120000, and 0.00001 s, which is 0.48 frames, gives 1
	// instead of 0.
	int64 frames = -1;
	if (options.jack.secondsGiven)
		frames = std::max<int64>(std::llround(options.seconds * rate), 1);
	*tally = std::make_shared<SourceTally>(frames);
	fSourceTally = *tally;
	char text[160];
	snprintf(text, sizeof(text), " (%d channels at %d Hz, %s)", channels, rate,
	         fOptions.sampleKind.c_str());
	*label = "srt " + fInputLabel + text;
	return kExitOK;
}

// Stores the socket in an entry of fSinks only once it is connected. The index given back is the
// entry's place there, and it stays good because entries are never removed.
int SrtSession::AddSink(const sink_options& options, std::string* label,
                        int* index, std::string* error) {
	sink_entry sink;
	sink.endpoint = options.srtPeer;
	srt_open_result connected = srt_open_connected(sink.endpoint);
	if (connected.socket == SRT_INVALID_SOCK) {
		*error = "srt " + sink.endpoint.Label() + ": " + connected.error;
		return kExitFile;
	}
	sink.socket = connected.socket;
	// Read once here, as the handshake has settled it; MakeSink() gives it to the node and
	// FinishSending() waits by it.
	sink.latency = LatencyOf(sink.socket, true);
	*label = "srt " + sink.endpoint.Label();
	*index = static_cast<int>(fSinks.size());
	fSinks.push_back(sink);
	return kExitOK;
}

// Keeps fListeners in the order of fOptions.listeners, since Serve() passes the position on and
// AddCaller() and PrintSummary() look up the label by it. After a failure the sockets opened so
// far stay in fListeners for the destructor to close.
int SrtSession::OpenListeners(std::string* error) {
	for (const srt_endpoint& endpoint : fOptions.listeners) {
		srt_open_result listening = srt_open_listener(endpoint);
		if (listening.socket == SRT_INVALID_SOCK) {
			*error = "srt " + endpoint.Label() + ": " + listening.error;
			return kExitFile;
		}
		fListeners.push_back(listening.socket);
	}
	return kExitOK;
}

BMediaNode* SrtSession::MakeSource(const media_format& format,
                                   std::shared_ptr<SourceTally> tally) {
	// The session keeps a plain pointer, for RequestEnd() and PartialBytes(), and does not delete
	// the node.
	fSource =
	    new SrtSource(fInputLabel, fInputSocket, format, std::move(tally));
	return fSource;
}

BMediaNode* SrtSession::MakeSink(int index,
                                 std::shared_ptr<StreamTally> tally) {
	sink_entry& sink = fSinks[static_cast<size_t>(index)];
	// Copied before the move below empties the argument; FinishSending() and PrintSummary() read
	// the tally through the entry.
	sink.tally = tally;
	sink.node = new SrtSink(sink.endpoint.Label(), sink.socket, sink.latency,
	                        std::move(tally));
	return sink.node;
}

// #pragma mark - Callers

void SrtSession::Serve(const media_node& velmor, const media_format& format,
                       BTimeSource* clock, BMediaNode::run_mode mode) {
	// A peer's statistics go with its connection: the last ones read while
	// it stood are kept for the summary.
	auto keep = [](SRTSOCKET socket, bool sending, srt_peer_stats* stats) {
		srt_peer_stats now = srt_stats_of(socket, sending);
		if (now.valid)
			*stats = now;
	};
	if (fInputSocket != SRT_INVALID_SOCK)
		keep(fInputSocket, false, &fSourceStats);
	for (sink_entry& sink : fSinks)
		keep(sink.socket, true, &sink.stats);
	for (size_t i = 0; i < fListeners.size(); i++) {
		// Takes all callers waiting on this listener in one round, until accepting gives no
		// socket.
		for (;;) {
			std::string address;
			SRTSOCKET socket = srt_accept_caller(fListeners[i], &address);
			if (socket == SRT_INVALID_SOCK)
				break;
			AddCaller(static_cast<int>(i), socket, address, velmor, format,
			          clock, mode);
		}
	}
	const bigtime_t now = system_time();
	for (caller_entry& caller : fCallers) {
		// An entry that ended has a null node and a closed socket and is kept for the summary
		// only.
		if (!caller.ended.empty())
			continue;
		SRT_SOCKSTATUS state = srt_getsockstate(caller.socket);
		if (caller.node->Broken() || state == SRTS_BROKEN ||
		    state == SRTS_CLOSED || state == SRTS_NONEXIST) {
			LetGo(caller, velmor, "left");
			continue;
		}
		// Messages dropped by libsrt, or refused by a full send buffer: the
		// caller does not take what it is sent.
		keep(caller.socket, true, &caller.stats);
		// A running total, compared with that of the round before. If it goes from 7 to 9, the
		// stall clock starts, or runs on if it had started; a single round without new loss sets
		// it back to 0. Only loss that grows in each round for more than 3 seconds ends the
		// caller.
		int64 loss = caller.stats.dropped + caller.node->Refused();
		if (loss > caller.lastLoss) {
			if (caller.stalledSince == 0)
				caller.stalledSince = now;
			else if (now - caller.stalledSince > kStallLimit)
				LetGo(caller, velmor, "let go: it stopped reading");
		} else {
			caller.stalledSince = 0;
		}
		caller.lastLoss = loss;
	}
	// Forget the oldest of those that left, beyond what the summary keeps.
	while (static_cast<int>(fCallers.size()) > kKeptCallers &&
	       !fCallers.front().ended.empty()) {
		// Only the front is taken, and only once it has ended, so a caller still being served is
		// never erased.
		fCallers.erase(fCallers.begin());
		fCallersForgotten++;
	}
}

void SrtSession::AddCaller(int listener, SRTSOCKET socket,
                           const std::string& address,
                           const media_node& velmor, const media_format& format,
                           BTimeSource* clock, BMediaNode::run_mode mode) {
	// Counts those turned away too, so the caller numbers in the summary can have gaps.
	fCallersSeen++;
	// Counts only entries still being served; those that left remain in fCallers but take up none
	// of the places.
	size_t served = 0;
	for (const caller_entry& caller : fCallers)
		served += caller.ended.empty() ? 1 : 0;
	if (served >= kMaxCallers) {
		// Until the entry is pushed at the end, no one else knows this socket, so each early
		// return has to close it.
		srt_close(socket);
		fCallersTurnedAway++;
		return;
	}
	BMediaRoster* roster = BMediaRoster::Roster();
	caller_entry caller;
	caller.number = fCallersSeen;
	caller.listener = listener;
	caller.address = address;
	caller.streamid = srt_printable_streamid(socket);
	caller.socket = socket;
	caller.tally = std::make_shared<StreamTally>();
	std::string label = "caller " + address;
	caller.node = new SrtSink(label, socket, LatencyOf(socket, true),
	                          caller.tally);
	if (roster->RegisterNode(caller.node) != B_OK) {
		// The roster did not take the node, so its reference is given up directly and not through
		// ReleaseNode().
		caller.node->Release();
		srt_close(socket);
		fCallersTurnedAway++;
		return;
	}
	caller.mediaNode = caller.node->Node();
	media_output output;
	media_input input;
	int32 count = 0;
	// A copy, because Connect() may change the format it is given while the two nodes agree on
	// one.
	media_format proposed = format;
	bool tried = false;
	status_t result = roster->SetTimeSourceFor(caller.mediaNode.node,
	                                           clock->ID());
	if (result == B_OK)
		result = roster->SetRunModeNode(caller.mediaNode, mode);
	// Started before it is connected: the stream is already running, and buffers may come as soon
	// as the connection stands.
	if (result == B_OK)
		result = roster->StartNode(caller.mediaNode, clock->Now());
	if (result == B_OK)
		result = roster->GetFreeOutputsFor(velmor, &output, 1, &count);
	// Finding no free output is not an error to the roster, so an empty answer is turned into one
	// here.
	if (result == B_OK && count < 1)
		result = B_ERROR;
	if (result == B_OK)
		result =
		    roster->GetFreeInputsFor(caller.mediaNode, &input, 1, &count);
	if (result == B_OK) {
		tried = true;
		result = roster->Connect(output.source, input.destination, &proposed,
		                         &caller.from, &caller.to);
	}
	if (result != B_OK) {
		// A connection that failed part of the way (a step that timed out
		// on a loaded machine) may have left the output reserved for this
		// sink, and the node sending it buffers that would never come back
		// once the sink is gone: it is taken apart first.
		if (tried)
			roster->Disconnect(velmor.node, output.source,
			                   caller.mediaNode.node, input.destination);
		fprintf(stderr, "velmor-run: srt %s: cannot serve caller %s: %s\n",
		        fOptions.listeners[static_cast<size_t>(listener)]
		            .Label()
		            .c_str(),
		        address.c_str(), strerror_kit(result));
		// The node goes before its socket, since it sends through it.
		roster->StopNode(caller.mediaNode, 0, true);
		roster->ReleaseNode(caller.mediaNode);
		srt_close(socket);
		fCallersTurnedAway++;
		return;
	}
	caller.connected = true;
	// Growing the vector may move its entries. Serve() therefore accepts new callers before it
	// starts the loop that holds references to them.
	fCallers.push_back(std::move(caller));
}

// Takes a caller apart from the stream inwards: connection, node, socket. The entry stays, with
// its last figures, for the summary. `why` must not be empty, as an empty `ended` means the caller
// is still served.
void SrtSession::LetGo(caller_entry& caller, const media_node& velmor,
                       const std::string& why) {
	BMediaRoster* roster = BMediaRoster::Roster();
	if (caller.connected) {
		roster->Disconnect(velmor.node, caller.from.source,
		                   caller.mediaNode.node, caller.to.destination);
		caller.connected = false;
	}
	roster->StopNode(caller.mediaNode, 0, true);
	// Has to be read before the release, after which the node may no longer exist.
	caller.refused = caller.node->Refused();
	roster->ReleaseNode(caller.mediaNode);
	caller.node = NULL;
	// The last chance for final figures, since they go with the socket; if they cannot be read,
	// those Serve() kept remain.
	srt_peer_stats stats = srt_stats_of(caller.socket, true);
	if (stats.valid)
		caller.stats = stats;
	srt_close(caller.socket);
	caller.socket = SRT_INVALID_SOCK;
	caller.ended = why;
}

// False means that nothing was asked of the source, either because there is none or because its
// length is set. True means only that the end was requested, not that it has been reached.
bool SrtSession::EndInputOnInterrupt() {
	if (fSource == NULL || fSourceTally == NULL ||
	    fSourceTally->TotalFrames() >= 0)
		return false;
	fSource->RequestEnd();
	return true;
}

void SrtSession::ReleaseCallers(const media_node& velmor) {
	for (SRTSOCKET listener : fListeners)
		srt_close(listener);
	// Emptied so that the destructor does not close the same sockets again, and a later Serve()
	// finds no listener to ask.
	fListeners.clear();
	for (caller_entry& caller : fCallers) {
		if (caller.ended.empty())
			LetGo(caller, velmor, "served to the end");
	}
}

// Works in three steps: it waits for the send buffers to drain, then for the peers to play out
// their latency, and then takes the final figures and marks the tallies. One deadline covers both
// waits.
void SrtSession::FinishSending(bigtime_t timeout) {
	const bigtime_t deadline = system_time() + timeout;
	for (;;) {
		bool sent = true;
		// A socket that gives an error or is no longer connected counts as empty: nothing more
		// will leave it, and waiting would only use up the timeout.
		auto empty = [](SRTSOCKET socket) {
			size_t blocks = 0;
			size_t bytes = 0;
			if (srt_getsndbuffer(socket, &blocks, &bytes) == SRT_ERROR)
				return true;
			SRT_SOCKSTATUS state = srt_getsockstate(socket);
			return bytes == 0 || state != SRTS_CONNECTED;
		};
		for (const sink_entry& sink : fSinks)
			sent = sent && empty(sink.socket);
		for (const caller_entry& caller : fCallers) {
			if (caller.ended.empty())
				sent = sent && empty(caller.socket);
		}
		if (sent || system_time() >= deadline)
			break;
		snooze(kSendPoll);
	}
	// What the peers acknowledged, they hold until its delivery time, one
	// latency later; closing before would cut it off.
	bigtime_t latency = 0;
	// The longest latency covers all the peers, as their delivery times run side by side.
	for (const sink_entry& sink : fSinks)
		latency = std::max(latency, sink.latency);
	for (const caller_entry& caller : fCallers) {
		if (caller.ended.empty())
			latency = std::max(latency, LatencyOf(caller.socket, true));
	}
	const bigtime_t now = system_time();
	// With 120 ms of latency this sleeps 150 ms, or 100 ms if only that much is left before the
	// deadline. If draining used up the whole timeout, it does not sleep at all.
	if (latency > 0 && now < deadline)
		snooze(std::min(latency + kDeliveryMargin, deadline - now));
	for (sink_entry& sink : fSinks) {
		srt_peer_stats stats = srt_stats_of(sink.socket, true);
		if (stats.valid)
			sink.stats = stats;
		sink.refused = sink.node != NULL ? sink.node->Refused() : 0;
		// A sink that never got a node through MakeSink() has no tally to mark.
		if (sink.tally == NULL)
			continue;
		// Lost data is reported ahead of a peer that went away, so a sink with both shows the loss
		// and its counts.
		if (sink.refused > 0 || sink.stats.dropped > 0) {
			sink.tally->Fail(
			    "srt sink (" + sink.endpoint.Label() + ") lost data: " +
			    std::to_string(sink.stats.dropped) +
			    " packets dropped as too late, " +
			    std::to_string(sink.refused) +
			    " messages found libsrt's send buffer full");
		} else if (srt_getsockstate(sink.socket) != SRTS_CONNECTED) {
			sink.tally->Fail("srt sink (" + sink.endpoint.Label() +
			                 "): the peer went away");
		}
	}
	if (fInputSocket != SRT_INVALID_SOCK) {
		srt_peer_stats stats = srt_stats_of(fInputSocket, false);
		if (stats.valid)
			fSourceStats = stats;
		fSourcePartial = fSource != NULL ? fSource->PartialBytes() : 0;
		if (fSourceTally != NULL && fSourceStats.valid &&
		    fSourceStats.dropped > 0) {
			fSourceTally->Fail("srt source (" + fInputLabel + ") lost " +
			                   std::to_string(fSourceStats.dropped) +
			                   " packets that came too late or never");
		}
	}
}

// Uses only stored figures and tallies and asks neither sockets nor nodes, so it can run after
// both are gone. FinishSending() fills in the final ones.
void SrtSession::PrintSummary() const {
	if (fInputSocket != SRT_INVALID_SOCK) {
		printf("srt source (%s): %" PRId64 " buffers, %" PRId64 " bytes, %s%s\n",
		       fInputLabel.c_str(),
		       fSourceTally != NULL ? fSourceTally->Buffers() : 0,
		       fSourceTally != NULL ? fSourceTally->Bytes() : 0,
		       stats_text(fSourceStats).c_str(),
		       fSourcePartial > 0 ? ", ended inside a frame" : "");
	}
	for (size_t i = 0; i < fSinks.size(); i++) {
		const sink_entry& sink = fSinks[i];
		printf("srt sink %zu (%s): %" PRId64 " buffers, %" PRId64
		       " bytes, %s, %" PRId64 " refused\n",
		       i + 1, sink.endpoint.Label().c_str(),
		       sink.tally != NULL ? sink.tally->Buffers() : 0,
		       sink.tally != NULL ? sink.tally->Bytes() : 0,
		       stats_text(sink.stats).c_str(), sink.refused);
	}
	for (size_t i = 0; i < fOptions.listeners.size(); i++) {
		int callers = 0;
		for (const caller_entry& caller : fCallers)
			callers += caller.listener == static_cast<int>(i) ? 1 : 0;
		printf("srt %s: %d callers served", fOptions.listeners[i].Label().c_str(),
		       callers);
		// These two counts are for all listeners together, so they are printed once, on the first
		// one's line.
		if (i == 0 && (fCallersTurnedAway > 0 || fCallersForgotten > 0))
			printf(", %d turned away, %d not listed", fCallersTurnedAway,
			       fCallersForgotten);
		printf("\n");
	}
	for (const caller_entry& caller : fCallers) {
		printf("srt caller %d (%s%s): %" PRId64 " buffers, %" PRId64
		       " bytes, %s, %" PRId64 " refused, %s\n",
		       caller.number, caller.address.c_str(),
		       stream_id_text(caller.streamid).c_str(), caller.tally->Buffers(),
		       caller.tally->Bytes(), stats_text(caller.stats).c_str(),
		       caller.refused,
		       caller.ended.empty() ? "served" : caller.ended.c_str());
	}
}
