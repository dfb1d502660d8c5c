// The media kit's value types: their constants, default values and
// comparisons. Plain values, any thread.

#include "MediaDefs.h"

#include <cstring>

// Defines the shared constants and two ways to match formats: operator== demands identical
// contents, while format_is_compatible lets unset raw audio fields match anything. The small
// address types compare field by field, and each != negates its ==.
const media_node media_node::null;
const media_destination media_destination::null;
const media_source media_source::null;
const media_raw_audio_format media_raw_audio_format::wildcard = {};
const media_raw_video_format media_raw_video_format::wildcard = {};

bool operator==(const media_node& a, const media_node& b) {
	return a.node == b.node && a.port == b.port && a.kind == b.kind;
}

bool operator!=(const media_node& a, const media_node& b) {
	return !(a == b);
}

bool operator==(const media_destination& a, const media_destination& b) {
	return a.port == b.port && a.id == b.id;
}

bool operator!=(const media_destination& a, const media_destination& b) {
	return !(a == b);
}

bool operator==(const media_source& a, const media_source& b) {
	return a.port == b.port && a.id == b.id;
}

bool operator!=(const media_source& a, const media_source& b) {
	return !(a == b);
}

media_format::media_format() {
	// Clears the union and any padding too, since operator== compares the union's raw bytes; two
	// fresh formats therefore compare equal.
	memset(static_cast<void*>(this), 0, sizeof(*this));
	type = B_MEDIA_UNKNOWN_TYPE;
}

bool operator==(const media_format& a, const media_format& b) {
	// The whole union counts, whatever the type, so leftover bytes outside the member in use make
	// two formats unequal.
	return a.type == b.type && a.user_data_type == b.user_data_type &&
	       memcmp(a.user_data, b.user_data, sizeof(a.user_data)) == 0 &&
	       a.require_flags == b.require_flags && a.deny_flags == b.deny_flags &&
	       memcmp(&a.u, &b.u, sizeof(a.u)) == 0;
}

namespace {

// Equal, or a wildcard (0) on either side.
template <typename T>
bool field_fits(T a, T b) {
	// Not transitive: 44100 fits 0 and 0 fits 48000, yet 44100 does not fit 48000.
	return a == T(0) || b == T(0) || a == b;
}

} // namespace

bool format_is_compatible(const media_format& a, const media_format& b) {
	if (a.type != b.type)
		return false;
	// Other types match on type alone; their details are not compared.
	if (a.type != B_MEDIA_RAW_AUDIO)
		return true;
	const media_raw_audio_format& x = a.u.raw_audio;
	const media_raw_audio_format& y = b.u.raw_audio;
	return field_fits(x.frame_rate, y.frame_rate) &&
	       field_fits(x.channel_count, y.channel_count) &&
	       field_fits(x.format, y.format) &&
	       field_fits(x.byte_order, y.byte_order) &&
	       field_fits(x.buffer_size, y.buffer_size);
}

media_input::media_input() {
	// Zeroing every byte leaves an empty, terminated name.
	memset(name, 0, sizeof(name));
}

media_output::media_output() {
	memset(name, 0, sizeof(name));
}
