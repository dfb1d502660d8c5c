// velmor-run attach NAME --output FILE... | --null N [--seconds S]: sinks of
// this program attached to the open output of the node published as NAME by
// another program (velmor-run serve), recording from that moment on until
// Ctrl-C or S seconds, then detached, each file complete and playable. Main
// thread; the sinks run on their own control threads.
#include "Attach.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "ChecksumSink.h"
#include "MediaRoster.h"
#include "MediaServices.h"
#include "Options.h"
#include "SoundFile.h"
#include "SoundFileSink.h"
#include "StreamMoves.h"
#include "StreamTally.h"
#include "TimeSource.h"

namespace {

constexpr bigtime_t kPollInterval = 20000;
// How often attach looks for the end of its run while its sinks stream:
// the signal, a failed sink, a connection taken down. Each look wakes the
// process once, beside the stream's own wake-ups.
constexpr bigtime_t kRunLookInterval = 100000;
// How long attach waits for the node's open output while others attach.
constexpr bigtime_t kOpenOutputWait = 2000000;
// How long attach waits for the source to say how its stream moved.
constexpr bigtime_t kMovesAnswerWait = 500000;

struct attached_sink {
	std::string label;
	std::shared_ptr<StreamTally> tally = std::make_shared<StreamTally>();
	std::shared_ptr<SoundFileWriter> file;
	BMediaNode* node = nullptr;
	media_output from;
	media_input to;
	bool connected = false;
	// Whether its connection was taken down from the other end.
	bool takenDown = false;
};

int fail(const std::string& reason) {
	fprintf(stderr, "velmor-run: attach: %s\n", reason.c_str());
	return kExitFailure;
}

// The open output of `velmor`. Another consumer may hold it reserved while
// it connects; the node opens the next one as soon as that one is
// connected, so a while is waited for it. B_OK, B_MEDIA_BAD_SOURCE when
// there is none, or the roster's error.
status_t find_open_output(const media_node& velmor, media_output* output) {
	BMediaRoster* roster = BMediaRoster::Roster();
	const bigtime_t began = system_time();
	for (;;) {
		int32 count = 0;
		status_t status = roster->GetFreeOutputsFor(velmor, output, 1, &count,
		                                            B_MEDIA_RAW_AUDIO);
		if (status != B_OK)
			return status;
		if (count >= 1)
			return B_OK;
		if (system_time() - began > kOpenOutputWait)
			return B_MEDIA_BAD_SOURCE;
		snooze(kPollInterval);
	}
}

// What a sink's gaps were: the times the stream moved later with nothing
// missing, by how much in all, and the gaps and buffers that are left.
struct gap_verdict {
	int64 moves = 0;
	bigtime_t movedBy = 0;
	int64 gaps = 0;
	int64 missing = 0;
};

// A gap from `expected` to `actual` holds the moves whose first buffer falls
// in it; what they do not fill is missing.
gap_verdict judge_gaps(const StreamTally& tally,
                       const std::vector<stream_move>& moves) {
	gap_verdict verdict;
	for (const stream_gap& gap : tally.GapList()) {
		const double tolerance = std::max(gap.duration / 2, 2.0);
		double unexplained = double(gap.actual - gap.expected);
		for (const stream_move& move : moves) {
			if (double(move.from) < double(gap.expected) - tolerance ||
			    double(move.from) > double(gap.actual) + tolerance)
				continue;
			unexplained -= double(move.by);
			verdict.moves++;
			verdict.movedBy += move.by;
		}
		if (unexplained > tolerance) {
			verdict.gaps++;
			verdict.missing += std::max<int64>(
			    std::llround(unexplained / gap.duration), 1);
		}
	}
	// Gaps past the ones the tally keeps count as it counted them.
	const int64 kept = int64(tally.GapList().size());
	if (tally.Gaps() > kept) {
		verdict.gaps += tally.Gaps() - kept;
		int64 keptMissing = 0;
		for (const stream_gap& gap : tally.GapList())
			keptMissing += gap.missing;
		verdict.missing += std::max<int64>(tally.Missing() - keptMissing, 0);
	}
	return verdict;
}

// The moves of the stream that the node's source made, when it is a host
// source that answers; none otherwise.
std::vector<stream_move> source_moves(const media_node& velmor) {
	std::vector<stream_move> moves;
	media_input input;
	int32 count = 0;
	if (BMediaRoster::Roster()->GetConnectedInputsFor(velmor, &input, 1,
	                                                  &count) != B_OK ||
	    count < 1 || input.source.port <= 0)
		return moves;
	if (!read_stream_moves(input.source.port, kMovesAnswerWait, &moves))
		moves.clear();
	return moves;
}

// Connects `sink` to `output`.
status_t connect_to(const media_output& output, attached_sink& sink) {
	BMediaRoster* roster = BMediaRoster::Roster();
	status_t status;
	media_input input;
	int32 count = 0;
	status = roster->GetFreeInputsFor(sink.node->Node(), &input, 1, &count,
	                                  B_MEDIA_RAW_AUDIO);
	if (status == B_OK && count < 1)
		status = B_MEDIA_BAD_DESTINATION;
	if (status != B_OK)
		return status;
	media_format format = output.format;
	status = roster->Connect(output.source, input.destination, &format,
	                         &sink.from, &sink.to);
	sink.connected = status == B_OK;
	return status;
}

// Connects `sink` to the open output of `velmor`. An output that another
// consumer took between the look and the connection is looked for again.
status_t connect_sink(const media_node& velmor, attached_sink& sink) {
	const bigtime_t began = system_time();
	for (;;) {
		media_output output;
		status_t status = find_open_output(velmor, &output);
		if (status != B_OK)
			return status;
		status = connect_to(output, sink);
		if (status != B_MEDIA_ALREADY_CONNECTED &&
		    status != B_MEDIA_BAD_SOURCE)
			return status;
		if (system_time() - began > kOpenOutputWait)
			return status;
		snooze(kPollInterval);
	}
}

} // namespace

void add_attach_options(CLI::App& command, attach_options* options) {
	command.add_option("NAME", options->name,
	                   "The name the node was published under")
	    ->required();
	command
	    .add_option("--output,-o", options->outputs,
	                "A sound file to record into, in the type its extension "
	                "names; may be repeated")
	    ->allow_extra_args(false);
	command.add_option("--null", options->nullSinks, "This many checksum sinks")
	    ->check(CLI::Range(0, 64));
	command
	    .add_option("--seconds", options->seconds,
	                "Detach after this many seconds (default: at Ctrl-C)")
	    ->check(finite_number())
	    ->check(CLI::Range(0.001, 86400.0));
	command
	    .add_option("--sink-latency", options->latency,
	                "The latency the sinks report upstream, in µs (default 0)")
	    ->check(CLI::Range(bigtime_t(0), bigtime_t(10000000)));
	command.add_flag("--play-out", options->playOut,
	                 "Hold each buffer until its start time");
	command.add_flag("--quiet,-q", options->quiet,
	                 "Print no summary or notes; errors only");
}

int check_attach_options(attach_options* options) {
	if (options->outputs.empty() && options->nullSinks == 0)
		return usage_error(
		    "attach: nothing to record into: give --output or --null N");
	if (options->outputs.size() + size_t(options->nullSinks) > 64)
		return usage_error("attach: at most 64 sinks");
	std::set<std::string> seen;
	for (const std::string& path : options->outputs) {
		if (path.empty())
			return usage_error("attach: --output: empty file name");
		if (!seen.insert(path).second)
			return usage_error("attach: --output: " + path + " is given twice");
		if (sound_file_type_for(path) == 0)
			return usage_error("attach: --output: " + path +
			                   ": unknown sound file type (known: " +
			                   sound_file_known_extensions() + ")");
	}
	// Before the node is looked for: a file that cannot be made is the
	// same error whether or not the node is there.
	for (const std::string& path : options->outputs) {
		std::filesystem::path folder =
		    std::filesystem::path(path).parent_path();
		if (folder.empty())
			folder = ".";
		std::error_code error;
		if (!std::filesystem::is_directory(folder, error)) {
			fprintf(stderr, "velmor-run: attach: cannot write %s: no folder %s\n",
			        path.c_str(), folder.c_str());
			return kExitFile;
		}
	}
	return -1;
}

int attach_to_node(const attach_options& options, SignalWatcher& signals) {
	const std::string& name = options.name;
	const bigtime_t latency = options.latency;
	const bool playOut = options.playOut;
	const double seconds = options.seconds;
	status_t status = use_media_server();
	if (status != B_OK)
		return fail(std::string("no media server: ") + strerror_kit(status));
	media_node_info info;
	status = find_published_media_node(name.c_str(), &info);
	if (status != B_OK)
		return fail("no node is published as " + name);
	media_node velmor;
	velmor.node = info.node;
	velmor.port = info.port;
	velmor.kind = info.kinds;

	// The stream's format, from the node's open output.
	BMediaRoster* roster = BMediaRoster::Roster();
	media_output open;
	status = find_open_output(velmor, &open);
	if (status != B_OK)
		return fail(name + " has no open output");
	const media_raw_audio_format& audio = open.format.u.raw_audio;

	std::vector<attached_sink> sinks;
	for (const std::string& path : options.outputs) {
		attached_sink sink;
		std::string error, note;
		std::unique_ptr<SoundFileWriter> file = SoundFileWriter::Create(
		    path, audio.format, int(audio.channel_count), int(audio.frame_rate),
		    0, &error, &note);
		if (file == nullptr) {
			fprintf(stderr, "velmor-run: attach: cannot write %s: %s\n",
			        path.c_str(), error.c_str());
			return kExitFile;
		}
		if (!note.empty() && !options.quiet)
			fprintf(stderr, "velmor-run: note: %s\n", note.c_str());
		sink.file = std::move(file);
		sink.label = path;
		sink.node = new SoundFileSink(sink.file, audio, latency, playOut,
		                              sink.tally);
		sinks.push_back(std::move(sink));
	}
	for (int32 i = 0; i < options.nullSinks; i++) {
		attached_sink sink;
		sink.label = "checksum " + std::to_string(i + 1);
		sink.node = new ChecksumSink(i + 1, latency, playOut, sink.tally);
		sinks.push_back(std::move(sink));
	}

	int result = kExitOK;
	media_node clock;
	roster->GetSystemTimeSource(&clock);
	for (attached_sink& sink : sinks) {
		status = roster->RegisterNode(sink.node);
		if (status == B_OK)
			status = roster->SetTimeSourceFor(sink.node->ID(), clock.node);
		if (status == B_OK)
			status = roster->SetRunModeNode(sink.node->Node(),
			                                BMediaNode::B_DECREASE_PRECISION);
		if (status == B_OK)
			status = roster->StartNode(sink.node->Node(),
			                           BTimeSource::System()->Now());
		if (status == B_OK)
			status = connect_sink(velmor, sink);
		if (status != B_OK) {
			fprintf(stderr, "velmor-run: attach: %s: cannot attach: %s\n",
			        sink.label.c_str(), strerror_kit(status));
			result = kExitFailure;
			break;
		}
	}
	if (result == kExitOK && !options.quiet)
		fprintf(stderr, "velmor-run: attached to %s\n", name.c_str());

	// Until the time is up or a signal comes, a sink fails (a failed write
	// ends the run at once), or a connection is taken down from the other
	// end: the node let this consumer go, or the serving program ended.
	auto ended = [&] {
		for (const attached_sink& sink : sinks) {
			if (sink.tally->Failed() || sink.tally->Disconnected())
				return true;
		}
		return false;
	};
	const bigtime_t began = system_time();
	const bigtime_t length = bigtime_t(seconds * 1e6);
	while (result == kExitOK && signals.Signal() == 0 && !ended()) {
		bigtime_t look = kRunLookInterval;
		if (seconds > 0) {
			const bigtime_t left = length - (system_time() - began);
			if (left <= 0)
				break;
			look = std::min(look, left);
		}
		snooze(look);
	}
	const double attached = double(system_time() - began) / 1e6;

	bool takenDown = false;
	for (attached_sink& sink : sinks) {
		sink.takenDown = sink.tally->Disconnected();
		takenDown = takenDown || sink.takenDown;
	}
	if (result == kExitOK && takenDown) {
		// Still published: the node let this consumer go, for taking no
		// buffers in time; that lost the stream from then on.
		media_node_info still;
		if (find_published_media_node(name.c_str(), &still) == B_OK &&
		    still.node == info.node) {
			fprintf(stderr,
			        "velmor-run: attach: %s let this consumer go: it took no "
			        "buffer for too long\n",
			        name.c_str());
			result = kExitStreamLost;
		} else if (!options.quiet) {
			fprintf(stderr,
			        "velmor-run: attach: %s is gone: its connection was "
			        "taken down\n",
			        name.c_str());
		}
	}

	// Where a sink found a gap, the source may have moved the stream later
	// (a slower consumer attached) with nothing missing: it is asked while
	// the node is still there.
	bool anyGap = false;
	for (const attached_sink& sink : sinks)
		anyGap = anyGap || sink.tally->Gaps() > 0;
	const std::vector<stream_move> moves =
	    anyGap ? source_moves(velmor) : std::vector<stream_move>();

	// Detached first, so that nothing more arrives; then the sinks go, and
	// only then do the files take their names.
	for (attached_sink& sink : sinks) {
		if (sink.connected)
			roster->Disconnect(sink.from.node.node, sink.from.source,
			                   sink.node->ID(), sink.to.destination);
		if (sink.node != nullptr && sink.node->ID() > 0)
			roster->ReleaseNode(sink.node->Node());
		else if (sink.node != nullptr)
			sink.node->Release();
		sink.node = nullptr;
	}
	for (attached_sink& sink : sinks) {
		std::string error;
		const StreamTally& tally = *sink.tally;
		if (tally.Failed()) {
			fprintf(stderr, "velmor-run: attach: %s: %s\n", sink.label.c_str(),
			        tally.Failure().c_str());
			if (tally.FileError())
				result = kExitFile;
			else if (result == kExitOK)
				result = kExitFailure;
		}
		const gap_verdict gaps = judge_gaps(tally, moves);
		if (gaps.moves > 0 && !options.quiet) {
			fprintf(stderr,
			        "velmor-run: attach: %s: the stream moved later by %lld us "
			        "(%lld time%s, as slower consumers attached); no buffer "
			        "was missing there\n",
			        sink.label.c_str(), static_cast<long long>(gaps.movedBy),
			        static_cast<long long>(gaps.moves),
			        gaps.moves == 1 ? "" : "s");
		}
		if (gaps.gaps > 0) {
			fprintf(stderr,
			        "velmor-run: attach: %s: %lld buffers missing in %lld "
			        "gaps\n",
			        sink.label.c_str(), static_cast<long long>(gaps.missing),
			        static_cast<long long>(gaps.gaps));
			if (result == kExitOK)
				result = kExitStreamLost;
		}
		// What was recorded correctly is kept, even when the stream lost
		// buffers afterwards.
		if (sink.file != nullptr && !tally.Failed() &&
		    (result == kExitOK || result == kExitStreamLost) &&
		    !sink.file->Commit(&error)) {
			fprintf(stderr, "velmor-run: attach: cannot write %s: %s\n",
			        sink.label.c_str(), error.c_str());
			result = kExitFile;
		}
		if (!options.quiet) {
			printf("%s: %lld buffers, %lld bytes in %.1f s", sink.label.c_str(),
			       static_cast<long long>(tally.Buffers()),
			       static_cast<long long>(tally.Bytes()), attached);
			if (tally.HasStart())
				printf(", first at %lld us, %lld gaps, %lld missing",
				       static_cast<long long>(tally.FirstStart()),
				       static_cast<long long>(gaps.gaps),
				       static_cast<long long>(gaps.missing));
			if (gaps.moves > 0)
				printf(", moved later by %lld us",
				       static_cast<long long>(gaps.movedBy));
			if (sink.takenDown)
				printf(", connection taken down");
			printf("\n");
		}
	}
	if (fflush(stdout) != 0 || ferror(stdout)) {
		fprintf(stderr, "velmor-run: attach: cannot write the summary to "
		                "standard output\n");
		if (result == kExitOK)
			result = kExitFile;
	}
	if (result == kExitOK && signals.Signal() != 0)
		return kExitOK;
	return result;
}
