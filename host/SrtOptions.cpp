// velmor-run's SRT options; see SrtOptions.h. Main thread.
#include "SrtOptions.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <CLI/CLI.hpp>

#include "JackOptions.h"

#include "Options.h"

namespace {

constexpr const char* kPassphraseVariable = "VELMOR_SRT_PASSPHRASE";

// Gives -1 for anything that is not a hex digit; percent_decode uses the same value for a digit
// missing at the end of the text.
int hex_digit(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

// "%26" and the like, so that a passphrase or stream id may hold '&' or '='.
bool percent_decode(const std::string& text, std::string* out) {
	out->clear();
	for (size_t i = 0; i < text.size(); i++) {
		if (text[i] != '%') {
			*out += text[i];
			continue;
		}
		// "%26" gives 2 and 6, so 2 * 16 + 6 = 38, which is '&'. A cut-off escape such as "%2"
		// fails the whole text.
		int high = i + 1 < text.size() ? hex_digit(text[i + 1]) : -1;
		int low = i + 2 < text.size() ? hex_digit(text[i + 2]) : -1;
		if (high < 0 || low < 0)
			return false;
		*out += static_cast<char>(high * 16 + low);
		// Skips the two digits; the loop's own step skips the '%'.
		i += 2;
	}
	return true;
}

// Takes the text only if all of it is one decimal number within low and high, both included. On
// failure *value is left as it was.
bool parse_integer(const std::string& text, long long low, long long high,
                   long long* value) {
	if (text.empty())
		return false;
	char* end = NULL;
	// strtoll sets errno on overflow but does not clear it on success, so an old error would
	// refuse a good number.
	errno = 0;
	long long parsed = strtoll(text.c_str(), &end, 10);
	// errno has to be looked at besides the range: on overflow strtoll returns the largest long
	// long, which maxbw's upper bound would let through.
	if (*end != '\0' || errno != 0 || parsed < low || parsed > high)
		return false;
	*value = parsed;
	return true;
}

// libsrt takes passphrases of 10 to 79 characters.
std::string check_passphrase(const std::string& passphrase) {
	if (passphrase.size() < 10 || passphrase.size() > 79)
		return "a passphrase has 10 to 79 characters";
	return std::string();
}

} // namespace

// Searching backwards from position 0 can match only at the very start, so this is a plain prefix
// test, and case matters.
bool is_srt_endpoint(const std::string& value) {
	return value.rfind("srt://", 0) == 0;
}

// The URI as it may be printed: the value of each passphrase= in the query becomes "***", whatever
// its length, and the rest stays as given.
std::string srt_uri_for_messages(const std::string& uri) {
	std::string shown = uri;
	size_t query = shown.find('?');
	if (query == std::string::npos)
		return shown;
	size_t at = query + 1;
	while (at < shown.size()) {
		size_t end = shown.find('&', at);
		if (end == std::string::npos)
			end = shown.size();
		if (shown.compare(at, 11, "passphrase=") == 0) {
			shown.replace(at + 11, end - at - 11, "***");
			// The replacement changed the string's length, so the old end no longer holds: 11
			// characters of "passphrase=" and 3 stars put the new one at at + 14.
			end = at + 14;
		}
		at = end + 1;
	}
	return shown;
}

// Returns an empty string on success, or the words that check_srt_options prints after the option
// and its URI. The URI must have passed is_srt_endpoint, since six characters are cut off unseen.
// On an error the endpoint may be partly filled.
std::string parse_srt_uri(const std::string& uri, srt_endpoint* endpoint) {
	*endpoint = srt_endpoint();
	std::string rest = uri.substr(6);
	std::string query;
	// The query is split off first, so that a ':' or '/' inside an option's value is not taken for
	// part of the address.
	size_t mark = rest.find('?');
	if (mark != std::string::npos) {
		query = rest.substr(mark + 1);
		rest = rest.substr(0, mark);
	}
	if (!rest.empty() && rest.back() == '/')
		rest.pop_back();
	// HOST:PORT, [IPV6]:PORT or :PORT.
	std::string portText;
	if (!rest.empty() && rest[0] == '[') {
		size_t close = rest.find(']');
		if (close == std::string::npos || close + 1 >= rest.size() ||
		    rest[close + 1] != ':')
			return "not HOST:PORT";
		// For "[::1]:9000" the bracket closes at 4, so the host is the 3 characters from 1, "::1",
		// and the port starts at 6.
		endpoint->host = rest.substr(1, close - 1);
		portText = rest.substr(close + 2);
	} else {
		size_t colon = rest.rfind(':');
		if (colon == std::string::npos)
			return "no port (srt://HOST:PORT)";
		endpoint->host = rest.substr(0, colon);
		portText = rest.substr(colon + 1);
		// The split is at the last colon, so "::1:9000" would leave "::1" as the host; a colon
		// still in it means an address without brackets.
		if (endpoint->host.find(':') != std::string::npos)
			return "an IPv6 address goes in brackets: srt://[ADDRESS]:PORT";
	}
	long long number = 0;
	if (!parse_integer(portText, 1, 65535, &number))
		return "'" + portText + "' is not a port (1 to 65535)";
	endpoint->port = static_cast<int>(number);

	bool modeGiven = false;
	size_t at = 0;
	while (at < query.size()) {
		size_t end = query.find('&', at);
		if (end == std::string::npos)
			end = query.size();
		std::string item = query.substr(at, end - at);
		// Set before any continue below, so that an empty item, as in "a=1&&b=2", still moves the
		// loop on.
		at = end + 1;
		if (item.empty())
			continue;
		// Only the first '=' separates, so a value may hold more of them. The key is compared as
		// written, without percent decoding, and a key given twice keeps its last value.
		size_t equals = item.find('=');
		std::string key = item.substr(0, equals);
		std::string value;
		if (equals == std::string::npos ||
		    !percent_decode(item.substr(equals + 1), &value))
			return "option " + key + " needs a value (" + key + "=VALUE)";
		if (key == "mode") {
			modeGiven = true;
			if (value == "caller" || value == "client")
				endpoint->mode = srt_endpoint::kCaller;
			else if (value == "listener" || value == "server")
				endpoint->mode = srt_endpoint::kListener;
			else if (value == "rendezvous")
				endpoint->mode = srt_endpoint::kRendezvous;
			else
				return "mode=" + value +
				       ": not caller, listener or rendezvous";
		} else if (key == "latency") {
			if (!parse_integer(value, 0, 60000, &number))
				return "latency=" + value +
				       ": not a latency in ms (0 to 60000)";
			endpoint->latency = static_cast<int>(number);
		} else if (key == "passphrase") {
			endpoint->passphrase = value;
			std::string wrong = check_passphrase(value);
			if (!wrong.empty())
				return "passphrase: " + wrong;
		} else if (key == "pbkeylen") {
			if (!parse_integer(value, 0, 32, &number) ||
			    (number != 0 && number != 16 && number != 24 && number != 32))
				return "pbkeylen=" + value + ": not 0, 16, 24 or 32";
			endpoint->pbkeylen = static_cast<int>(number);
		} else if (key == "streamid") {
			if (value.size() > 512)
				return "streamid: at most 512 characters";
			endpoint->streamid = value;
		} else if (key == "maxbw") {
			if (!parse_integer(value, -1, INT64_MAX, &number))
				return "maxbw=" + value + ": not bytes a second (-1 or more)";
			endpoint->maxbw = number;
		} else {
			return "unknown option " + key +
			       " (known: mode, latency, passphrase, pbkeylen, streamid, "
			       "maxbw)";
		}
	}
	// Without a host, a listener, as SRT tools take it.
	if (!modeGiven && endpoint->host.empty())
		endpoint->mode = srt_endpoint::kListener;
	// Can only be checked after the whole query, as mode= may stand anywhere in it. Rendezvous
	// needs a host too.
	if (endpoint->mode != srt_endpoint::kListener && endpoint->host.empty())
		return "a caller needs a host (srt://HOST:PORT)";
	return std::string();
}

// Overwrites the passphrases in argv itself, one star for each character, so the strings keep
// their length. Whatever needs the real values must have copied them before this runs.
void hide_srt_passphrases(int argc, char** argv) {
	for (int i = 1; i < argc; i++) {
		char* uri = strstr(argv[i], "srt://");
		char* query = uri != NULL ? strchr(uri, '?') : NULL;
		for (char* at = query; at != NULL && *at != '\0'; at++) {
			if ((*at != '?' && *at != '&') ||
			    strncmp(at + 1, "passphrase=", 11) != 0)
				continue;
			// Steps over the separator and the 11 characters of "passphrase=" to the first
			// character of the value.
			for (at += 12; *at != '\0' && *at != '&'; at++)
				*at = '*';
			if (*at == '\0')
				break;
			// Back by one, so that the loop's step lands on this '&' again: it may begin another
			// passphrase.
			at--;
		}
	}
}

// Goes by what check_srt_options has filled in, not by the paths, so it gives no true answer
// before the endpoints were taken there.
bool uses_srt(const job_options& options) {
	if (options.srt.input || !options.srt.listeners.empty())
		return true;
	for (const sink_options& sink : options.sinks) {
		if (sink.srt)
			return true;
	}
	return false;
}

void add_srt_options(CLI::App& app, srt_options* options) {
	app.add_option("--sample-kind", options->sampleKind,
	               "What an --input srt:// stream carries: float (default), "
	               "int16 or int32, little-endian, interleaved");
	app.add_option("--srt-passphrase-file", options->passphraseFile,
	               "Read the SRT passphrase from the first line of this file "
	               "(also VELMOR_SRT_PASSPHRASE; a passphrase in a URI is "
	               "seen by other users in the process list)");
}

// Returns -1 to go on, or an exit status after printing the error. The steps depend on their
// order: the shared passphrase is needed when endpoints are taken, and the checks after that read
// srt.input, the listeners and the sinks.
int check_srt_options(const CLI::App& app, job_options* options) {
	srt_options& srt = options->srt;
	// The passphrase for endpoints without one of their own.
	std::string shared;
	// The file wins over the environment variable, which is then not even looked at.
	if (!srt.passphraseFile.empty()) {
		std::ifstream file(srt.passphraseFile);
		if (!file || !std::getline(file, shared)) {
			fprintf(stderr, "velmor-run: cannot read %s\n",
			        srt.passphraseFile.c_str());
			return kExitFile;
		}
		// getline removes only the '\n', so a file with CR LF line ends would otherwise add a
		// character to the passphrase.
		if (!shared.empty() && shared.back() == '\r')
			shared.pop_back();
		std::string wrong = check_passphrase(shared);
		if (!wrong.empty())
			return usage_error("--srt-passphrase-file " +
			                       srt.passphraseFile + ": " + wrong);
	} else if (const char* variable = getenv(kPassphraseVariable)) {
		shared = variable;
		std::string wrong = check_passphrase(shared);
		// A variable set to nothing counts as not set, while an empty first line in the file is an
		// error.
		if (!shared.empty() && !wrong.empty())
			return usage_error(std::string(kPassphraseVariable) + ": " +
			                       wrong);
	}
	auto take = [&](const std::string& uri, const char* option,
	                srt_endpoint* endpoint) {
		std::string wrong = parse_srt_uri(uri, endpoint);
		if (!wrong.empty())
			return usage_error(std::string(option) + " " +
			                       srt_uri_for_messages(uri) + ": " + wrong);
		// Empty can only mean that the URI gave none, because parse_srt_uri refuses an empty
		// passphrase=. One in the URI goes before the shared one.
		if (endpoint->passphrase.empty())
			endpoint->passphrase = shared;
		else
			srt.passphraseInUri = true;
		return -1;
	};

	if (is_srt_endpoint(options->input)) {
		srt.input = true;
		int status = take(options->input, "--input", &srt.inputPeer);
		if (status >= 0)
			return status;
	}
	// Rebuilds the sinks in their order without the listeners, which move to srt.listeners. A job
	// whose only outputs are listeners is left with no sinks here.
	std::vector<sink_options> sinks;
	for (sink_options& sink : options->sinks) {
		if (!is_srt_endpoint(sink.path)) {
			sinks.push_back(sink);
			continue;
		}
		srt_endpoint endpoint;
		int status = take(sink.path, "--output", &endpoint);
		if (status >= 0)
			return status;
		if (endpoint.mode == srt_endpoint::kListener) {
			srt.listeners.push_back(endpoint);
			continue;
		}
		sink.srt = true;
		sink.srtPeer = endpoint;
		sinks.push_back(sink);
	}
	options->sinks = sinks;

	if (srt.sampleKind == "float")
		srt.sampleFormat = media_raw_audio_format::B_AUDIO_FLOAT;
	else if (srt.sampleKind == "int16")
		srt.sampleFormat = media_raw_audio_format::B_AUDIO_SHORT;
	else if (srt.sampleKind == "int32")
		srt.sampleFormat = media_raw_audio_format::B_AUDIO_INT;
	else
		return usage_error("--sample-kind: " + srt.sampleKind +
		                       " is not float, int16 or int32");
	// count tells whether the option was typed; the value alone cannot, since it has a default.
	if (!srt.input && app.count("--sample-kind") > 0)
		return usage_error("--sample-kind is for --input srt://");
	// A JACK input passes with --rate alone, but not once --channels is given too.
	if (!options->input.empty() && !srt.input &&
	    !(is_jack_endpoint(options->input) && app.count("--channels") == 0) &&
	    (app.count("--rate") > 0 || app.count("--channels") > 0))
		return usage_error("--rate and --channels are for the tone and "
		                       "for --input srt://, and --rate for --input "
		                       "jack; an input has its own");
	if (!uses_srt(*options)) {
		if (app.count("--srt-passphrase-file") > 0)
			return usage_error(
			    "--srt-passphrase-file needs an SRT endpoint");
		return -1;
	}
	if (srt.passphraseInUri && !options->quiet) {
		fprintf(stderr,
		        "velmor-run: note: a passphrase in an srt:// URI can be read "
		        "by other users in the process list; give it in %s or with "
		        "--srt-passphrase-file\n",
		        kPassphraseVariable);
	}
	// An SRT endpoint runs at the pace of the stream. What comes from the
	// network is recorded whenever it comes: a buffer that could only be
	// made when the peer's messages were in, or the last, short one, made
	// when the peer closed, is never dropped as late.
	if (app.count("--mode") == 0 && !uses_jack(*options)) {
		// With no --mode, an SRT input makes the run "recording", even if there are SRT sinks as
		// well; SRT outputs alone make it "realtime".
		options->runMode = srt.input ? BMediaNode::B_RECORDING
		                             : BMediaNode::B_DECREASE_PRECISION;
		options->modeName = srt.input ? "recording" : "realtime";
	} else if (options->runMode == BMediaNode::B_OFFLINE) {
		return usage_error("--mode offline: an SRT endpoint runs in real "
		                       "time; give another mode or none");
	}
	return -1;
}
