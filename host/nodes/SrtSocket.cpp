// velmor-run's SRT sockets; see SrtSocket.h. Opening and statistics run on
// the host's main thread.
#include "SrtSocket.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <sys/socket.h>
#include <syslog.h>

namespace {

// start_srt writes this once, before srt_startup, and nothing changes it later, so the log handler
// may read it from libsrt's own threads without a lock.
bool gVerbose = false;

void srt_log_line(void*, int, const char*, int, const char* area,
                  const char* message) {
	// libsrt's own lines, only with --verbose; they end in a newline.
	if (gVerbose)
		fprintf(stderr, "velmor-run: srt: %s: %s", area, message);
}

// libsrt is told the size of T, so the argument's type must be the one the option expects: int for
// the latency, int64 for the bandwidth, bool for rendezvous.
template <typename T>
bool set_flag(SRTSOCKET socket, SRT_SOCKOPT option, T value) {
	return srt_setsockflag(socket, option, &value, sizeof(value)) != SRT_ERROR;
}

bool set_text(SRTSOCKET socket, SRT_SOCKOPT option, const std::string& text) {
	return srt_setsockflag(socket, option, text.data(),
	                       static_cast<int>(text.size())) != SRT_ERROR;
}

// The options every socket of the endpoint takes before it connects or
// listens; accepted sockets inherit them from their listener.
bool apply_options(SRTSOCKET socket, const srt_endpoint& endpoint,
                   std::string* error) {
	// The transmission type goes first because setting it resets other options, the latency among
	// them, to live-mode defaults; set later, it would undo the endpoint's own values. Each step
	// runs only if the one before it worked, so the error text below belongs to the step that
	// failed.
	bool ok = set_flag(socket, SRTO_TRANSTYPE, SRTT_LIVE);
	// Zero is a real setting here and is passed on; only a negative value leaves libsrt's default
	// in place. The same holds for maxbw.
	if (ok && endpoint.latency >= 0)
		ok = set_flag(socket, SRTO_LATENCY, endpoint.latency);
	if (ok && endpoint.maxbw >= 0)
		ok = set_flag(socket, SRTO_MAXBW, endpoint.maxbw);
	if (ok && !endpoint.passphrase.empty())
		ok = set_text(socket, SRTO_PASSPHRASE, endpoint.passphrase);
	if (ok && endpoint.pbkeylen != 0)
		ok = set_flag(socket, SRTO_PBKEYLEN, endpoint.pbkeylen);
	// The caller presents the stream id during the handshake; a listener reads it from the
	// accepted socket, see srt_printable_streamid.
	if (ok && !endpoint.streamid.empty() &&
	    endpoint.mode != srt_endpoint::kListener)
		ok = set_text(socket, SRTO_STREAMID, endpoint.streamid);
	if (ok && endpoint.mode == srt_endpoint::kRendezvous)
		ok = set_flag(socket, SRTO_RENDEZVOUS, true);
	if (!ok)
		*error = "cannot set its options: " + srt_error_text();
	return ok;
}

// The receive flag also governs whether srt_connect and srt_accept wait. So srt_open_connected
// calls this after connecting, and srt_open_listener before it listens.
bool make_nonblocking(SRTSOCKET socket) {
	return set_flag(socket, SRTO_SNDSYN, false) &&
	       set_flag(socket, SRTO_RCVSYN, false);
}

// The endpoint's address; for a listener without a host, every IPv4
// address.
bool resolve(const srt_endpoint& endpoint, sockaddr_storage* address,
             socklen_t* length, std::string* error) {
	addrinfo hints;
	memset(&hints, 0, sizeof(hints));
	hints.ai_family = AF_UNSPEC;
	// SRT runs over UDP. Naming the socket type also keeps getaddrinfo from listing each address
	// once per type.
	hints.ai_socktype = SOCK_DGRAM;
	hints.ai_flags = AI_NUMERICSERV;
	std::string host = endpoint.host;
	// The mode is not looked at: an empty host becomes the IPv4 wildcard for any endpoint.
	if (host.empty()) {
		host = "0.0.0.0";
		hints.ai_flags |= AI_PASSIVE;
	}
	std::string port = std::to_string(endpoint.port);
	addrinfo* found = NULL;
	int status = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
	if (status != 0 || found == NULL) {
		*error = "cannot find the address of " + endpoint.host + ": " +
		         gai_strerror(status);
		return false;
	}
	// Only the first address found is used, with no retry on the others. It has to be copied out
	// before the list is freed.
	memcpy(address, found->ai_addr, found->ai_addrlen);
	*length = found->ai_addrlen;
	freeaddrinfo(found);
	return true;
}

std::string address_text(const sockaddr* address) {
	char host[INET6_ADDRSTRLEN] = "?";
	int port = 0;
	if (address->sa_family == AF_INET) {
		const sockaddr_in* in = reinterpret_cast<const sockaddr_in*>(address);
		inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
		port = ntohs(in->sin_port);
		return std::string(host) + ":" + std::to_string(port);
	}
	if (address->sa_family == AF_INET6) {
		const sockaddr_in6* in =
		    reinterpret_cast<const sockaddr_in6*>(address);
		inet_ntop(AF_INET6, &in->sin6_addr, host, sizeof(host));
		port = ntohs(in->sin6_port);
		// The brackets keep the address's own colons apart from the port, as in "[::1]:9000".
		return "[" + std::string(host) + "]:" + std::to_string(port);
	}
	return "?";
}

// Why a connection was not made, in words a user acts on.
std::string connect_failure(SRTSOCKET socket) {
	// libsrt keeps the reason with the socket, so this has to be called before the socket is
	// closed.
	int reason = srt_getrejectreason(socket);
	switch (reason) {
	case SRT_REJ_BADSECRET:
		return "the peer refused the passphrase (wrong passphrase)";
	case SRT_REJ_UNSECURE:
		return "the peer and velmor-run disagree on encryption (a "
		       "passphrase on one side only)";
	case SRT_REJ_TIMEOUT:
		return "no answer (is a listener running there?)";
	case SRT_REJ_PEER:
	case SRT_REJ_RESOURCE:
	case SRT_REJ_ROGUE:
	case SRT_REJ_BACKLOG:
	case SRT_REJ_CLOSE:
	case SRT_REJ_VERSION:
	case SRT_REJ_RDVCOOKIE:
	case SRT_REJ_MESSAGEAPI:
	case SRT_REJ_CONGESTION:
	case SRT_REJ_FILTER:
	case SRT_REJ_GROUP:
		return std::string("refused: ") + srt_rejectreason_str(reason);
	default:
		return srt_error_text();
	}
}

} // namespace

#if defined(__SANITIZE_THREAD__)
// libsrt (1.5.1, not built for ThreadSanitizer) races and takes its locks in
// an order of its own among its own threads: a socket torn down by its
// collector while its receiver still looks at it, a listener set up under
// two of its locks. What ThreadSanitizer sees of that lies inside libsrt;
// the nodes meet libsrt only through its calls, which copy what they are
// given.
extern "C" const char* __tsan_default_suppressions() {
	return "race:libsrt-gnutls.so\n"
	       "deadlock:libsrt-gnutls.so\n";
}
#endif

std::string srt_endpoint::Label() const {
	const char* kind = mode == kCaller     ? "caller"
	                   : mode == kListener ? "listener"
	                                       : "rendezvous";
	// Only an IPv6 literal has a colon in it, so "::1" with port 9000 gives "caller [::1]:9000".
	// The host is held without brackets.
	bool v6 = host.find(':') != std::string::npos;
	return std::string(kind) + " " + (v6 ? "[" + host + "]" : host) + ":" +
	       std::to_string(port);
}

void start_srt(bool verbose) {
	static std::once_flag started;
	// Only the first call counts; a later one with another `verbose` changes nothing.
	std::call_once(started, [verbose] {
		gVerbose = verbose;
		// The handler and level are in place before libsrt starts, so that what it logs while
		// starting goes through them too.
		srt_setloghandler(NULL, srt_log_line);
		srt_setloglevel(verbose ? LOG_NOTICE : LOG_CRIT);
		srt_startup();
		atexit([] { srt_cleanup(); });
	});
}

std::string srt_error_text() {
	const char* text = srt_getlasterror_str();
	return text != NULL ? text : "unknown error";
}

// A socket for `endpoint` with its options set, and the peer's or the
// listener's address; SRT_INVALID_SOCK with `*error` said when there is
// none.
static SRTSOCKET open_socket(const srt_endpoint& endpoint,
                             sockaddr_storage* address, socklen_t* length,
                             std::string* error) {
	// Resolving comes before the socket is made, so a failed lookup leaves nothing to close.
	if (!resolve(endpoint, address, length, error))
		return SRT_INVALID_SOCK;
	SRTSOCKET socket = srt_create_socket();
	if (socket == SRT_INVALID_SOCK) {
		*error = "cannot make a socket: " + srt_error_text();
		return SRT_INVALID_SOCK;
	}
	if (!apply_options(socket, endpoint, error)) {
		srt_close(socket);
		return SRT_INVALID_SOCK;
	}
	return socket;
}

// The result's socket stays invalid until the last step, so every early return reads as a failure
// with its reason. On success the caller owns the socket.
srt_open_result srt_open_connected(const srt_endpoint& endpoint) {
	srt_open_result result;
	sockaddr_storage address;
	socklen_t length = 0;
	SRTSOCKET socket = open_socket(endpoint, &address, &length, &result.error);
	if (socket == SRT_INVALID_SOCK)
		return result;
	if (endpoint.mode == srt_endpoint::kRendezvous) {
		// Both ends bind the port they connect to, as SRT tools do.
		sockaddr_storage local;
		// The zeroed address is the wildcard in either family. The family is copied from the
		// peer's address, which is why the peer's `length` also fits this one in srt_bind.
		memset(&local, 0, sizeof(local));
		local.ss_family = address.ss_family;
		if (address.ss_family == AF_INET6)
			reinterpret_cast<sockaddr_in6*>(&local)->sin6_port =
			    htons(static_cast<uint16_t>(endpoint.port));
		else
			reinterpret_cast<sockaddr_in*>(&local)->sin_port =
			    htons(static_cast<uint16_t>(endpoint.port));
		if (srt_bind(socket, reinterpret_cast<sockaddr*>(&local), length) ==
		    SRT_ERROR) {
			result.error = "cannot bind port " +
			               std::to_string(endpoint.port) + ": " +
			               srt_error_text();
			srt_close(socket);
			return result;
		}
	}
	// The socket is still in blocking mode, so this returns once the handshake is done or has
	// failed.
	if (srt_connect(socket, reinterpret_cast<sockaddr*>(&address),
	                static_cast<int>(length)) == SRT_ERROR) {
		// The text is taken before srt_close, which is itself a libsrt call and could replace the
		// last error.
		result.error = "cannot connect: " + connect_failure(socket);
		srt_close(socket);
		return result;
	}
	if (!make_nonblocking(socket)) {
		result.error = "cannot set its options: " + srt_error_text();
		srt_close(socket);
		return result;
	}
	result.socket = socket;
	return result;
}

srt_open_result srt_open_listener(const srt_endpoint& endpoint) {
	srt_open_result result;
	sockaddr_storage address;
	socklen_t length = 0;
	SRTSOCKET socket = open_socket(endpoint, &address, &length, &result.error);
	if (socket == SRT_INVALID_SOCK)
		return result;
	if (!make_nonblocking(socket)) {
		result.error = "cannot set its options: " + srt_error_text();
		srt_close(socket);
		return result;
	}
	if (srt_bind(socket, reinterpret_cast<sockaddr*>(&address),
	             static_cast<int>(length)) == SRT_ERROR) {
		result.error = "cannot listen on port " +
		               std::to_string(endpoint.port) + ": " +
		               srt_error_text();
		srt_close(socket);
		return result;
	}
	// Up to 64 callers may wait here for srt_accept_caller.
	if (srt_listen(socket, 64) == SRT_ERROR) {
		result.error = "cannot listen: " + srt_error_text();
		srt_close(socket);
		return result;
	}
	result.socket = socket;
	return result;
}

SRTSOCKET srt_accept_caller(SRTSOCKET listener, std::string* peer) {
	sockaddr_storage address;
	int length = sizeof(address);
	SRTSOCKET socket =
	    srt_accept(listener, reinterpret_cast<sockaddr*>(&address), &length);
	// No caller waiting and a failed accept look the same to the host, and `*peer` is left
	// untouched.
	if (socket == SRT_INVALID_SOCK)
		return socket;
	if (!make_nonblocking(socket)) {
		srt_close(socket);
		return SRT_INVALID_SOCK;
	}
	*peer = address_text(reinterpret_cast<sockaddr*>(&address));
	return socket;
}

std::string srt_peer_name(SRTSOCKET socket) {
	sockaddr_storage address;
	int length = sizeof(address);
	if (srt_getpeername(socket, reinterpret_cast<sockaddr*>(&address),
	                    &length) == SRT_ERROR)
		return "?";
	return address_text(reinterpret_cast<sockaddr*>(&address));
}

std::string srt_printable_streamid(SRTSOCKET socket) {
	char id[513];
	int length = sizeof(id) - 1;
	if (srt_getsockflag(socket, SRTO_STREAMID, id, &length) == SRT_ERROR)
		return std::string();
	std::string text;
	// libsrt has set `length` to the id's size, so the loop needs no terminator; the second test
	// keeps it inside the array.
	for (int i = 0; i < length && i < 513; i++) {
		// Tested before adding: an id of 64 characters is kept whole, while one of 65 becomes its
		// first 64 and "...".
		if (text.size() >= 64) {
			text += "...";
			break;
		}
		unsigned char c = static_cast<unsigned char>(id[i]);
		text += (c >= 0x20 && c < 0x7f) ? static_cast<char>(c) : '?';
	}
	return text;
}

srt_peer_stats srt_stats_of(SRTSOCKET socket, bool sending) {
	srt_peer_stats stats;
	SRT_TRACEBSTATS perf;
	// The 0 asks libsrt not to clear its interval counters, so reading the statistics does not
	// disturb a later reading. On failure `valid` stays false and the counts zero.
	if (srt_bstats(socket, &perf, 0) == SRT_ERROR)
		return stats;
	stats.valid = true;
	if (sending) {
		stats.packets = perf.pktSentTotal;
		stats.lost = perf.pktSndLossTotal;
		stats.retransmitted = perf.pktRetransTotal;
		stats.dropped = perf.pktSndDropTotal;
		stats.latency = perf.msSndTsbPdDelay;
	} else {
		stats.packets = perf.pktRecvTotal;
		stats.lost = perf.pktRcvLossTotal;
		// Unlike its neighbours this is an interval counter, with no total beside it. It covers
		// the whole connection only as long as no srt_bstats call on the socket clears it.
		stats.retransmitted = perf.pktRcvRetrans;
		stats.dropped = perf.pktRcvDropTotal;
		stats.latency = perf.msRcvTsbPdDelay;
	}
	return stats;
}
