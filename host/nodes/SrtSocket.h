// What velmor-run's SRT endpoints share: the endpoint as a URI describes it,
// libsrt's start and its log, opening a socket as caller, listener or
// rendezvous with the endpoint's options, the text of libsrt's errors, and a
// peer's statistics.
//
// Opening runs on the host's main thread; what a node does with its socket
// afterwards is only libsrt's non-blocking calls (see SrtSink.h and
// SrtSource.h), so that libsrt's own threads never wait for the node nor the
// node for them.
#pragma once

#include <string>

#include <srt/srt.h>

#include "SupportDefs.h"

struct srt_endpoint {
	enum mode_kind { kCaller, kListener, kRendezvous };
	mode_kind mode = kCaller;
	// Empty for a listener on every address.
	std::string host;
	int port = 0;
	// In ms; -1 for libsrt's default (120 ms).
	int latency = -1;
	// Never printed, never part of a label.
	std::string passphrase;
	// 0 (libsrt's default: 16 when a passphrase is given), 16, 24 or 32.
	int pbkeylen = 0;
	std::string streamid;
	// Bytes a second; -1 for libsrt's default.
	int64 maxbw = -1;

	// "caller 127.0.0.1:9000", "listener :9000": what a line may name.
	std::string Label() const;
};

// Starts libsrt once for the process (and stops it at exit), with its log
// kept off standard error unless `verbose`.
void start_srt(bool verbose);

// libsrt's last error on this thread, as text.
std::string srt_error_text();

// The outcome of opening: a socket, or the reason and whether it is one of
// the endpoint's (unreachable, refused, port in use: exit 3) or velmor-run's.
struct srt_open_result {
	SRTSOCKET socket = SRT_INVALID_SOCK;
	std::string error;
};

// A connected socket for a caller or rendezvous endpoint, in non-blocking
// mode for sending and receiving. Waits at most libsrt's connect timeout
// (3 s; 10 s for rendezvous).
srt_open_result srt_open_connected(const srt_endpoint& endpoint);
// A listening socket, its options set so that every accepted socket inherits
// them, and non-blocking, so that srt_accept returns at once.
srt_open_result srt_open_listener(const srt_endpoint& endpoint);
// Accepts one caller, without waiting: SRT_INVALID_SOCK when none is
// waiting. `*peer` is the caller's address as text. The socket is set
// non-blocking.
SRTSOCKET srt_accept_caller(SRTSOCKET listener, std::string* peer);
// The address of the peer of a connected socket, as "HOST:PORT".
std::string srt_peer_name(SRTSOCKET socket);
// The stream id a caller gave, with anything not printable replaced, cut
// short to 64 characters: it comes from the network.
std::string srt_printable_streamid(SRTSOCKET socket);

// What the summary tells of one peer.
struct srt_peer_stats {
	bool valid = false;
	int64 packets = 0;
	int64 lost = 0;
	int64 retransmitted = 0;
	int64 dropped = 0;
	// The latency the two ends agreed on, in ms.
	int latency = 0;
};
srt_peer_stats srt_stats_of(SRTSOCKET socket, bool sending);
