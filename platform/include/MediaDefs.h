// The media kit's value types: node identities, sources and destinations,
// formats, inputs and outputs, buffer headers. Plain values, any thread.
#pragma once

#include "MediaKitExport.h"
#include "OS.h"
#include "SupportDefs.h"

// A node's id, given at registration; time sources have ids in the same space.
typedef int32 media_node_id;
// A buffer's process-wide id.
typedef int32 media_buffer_id;
// An add-on's id.
typedef int32 media_addon_id;

// The size of a node's, an input's or an output's name, terminator included.
constexpr int32 B_MEDIA_NAME_LENGTH = 64;

// What kind of data a format, a buffer or a node carries.
enum media_type : int32 {
	B_MEDIA_NO_TYPE = -1,
	B_MEDIA_UNKNOWN_TYPE = 0,
	B_MEDIA_RAW_AUDIO = 1,
	B_MEDIA_RAW_VIDEO,
	B_MEDIA_VBL,
	B_MEDIA_TIMECODE,
	B_MEDIA_MIDI,
	B_MEDIA_TEXT,
	B_MEDIA_HTML,
	B_MEDIA_MULTISTREAM,
	B_MEDIA_PARAMETERS,
	B_MEDIA_ENCODED_AUDIO,
	B_MEDIA_ENCODED_VIDEO,
	B_MEDIA_PRIVATE = 90000,
	B_MEDIA_FIRST_USER_TYPE = 100000,
};

// The kinds of a node, as bits of BMediaNode::Kinds() and flavor_info::kinds.
enum node_kind {
	B_BUFFER_PRODUCER = 0x1,
	B_BUFFER_CONSUMER = 0x2,
	B_TIME_SOURCE = 0x4,
	B_CONTROLLABLE = 0x8,
	B_FILE_INTERFACE = 0x10,
	B_ENTITY_INTERFACE = 0x20,
	B_PHYSICAL_INPUT = 0x10000,
	B_PHYSICAL_OUTPUT = 0x20000,
	B_SYSTEM_MIXER = 0x40000,
};

// A producer's data status, as reported by SendDataStatus.
enum {
	B_DATA_NOT_AVAILABLE = 1,
	B_DATA_AVAILABLE = 2,
	B_PRODUCER_STOPPED = 3,
};

// Buffer group placement and locking.
enum {
	B_ANY_ADDRESS = 0,
	B_NO_LOCK = 0,
	B_LAZY_LOCK = 1,
	B_FULL_LOCK = 2,
	B_CONTIGUOUS = 3,
};

enum {
	B_MEDIA_BIG_ENDIAN = 1,
	B_MEDIA_LITTLE_ENDIAN = 2,
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	B_MEDIA_HOST_ENDIAN = B_MEDIA_BIG_ENDIAN,
#else
	B_MEDIA_HOST_ENDIAN = B_MEDIA_LITTLE_ENDIAN,
#endif
};

// A node as others see it: its id, its control port and its kinds. Copied
// whole.
struct MEDIAKIT_EXPORT media_node {
	media_node() : node(-1), port(-1), kind(0) {}
	// The node's id.
	media_node_id node;
	// The node's control port.
	port_id port;
	// The node's kinds (node_kind bits).
	uint32 kind;
	// No node: id -1, port -1.
	static const media_node null;
};

// Two nodes are equal when their id, port and kinds are.
MEDIAKIT_EXPORT bool operator==(const media_node& a, const media_node& b);
// Not operator==.
MEDIAKIT_EXPORT bool operator!=(const media_node& a, const media_node& b);

// Where buffers go: a consumer's port and the id of one of its inputs there.
struct MEDIAKIT_EXPORT media_destination {
	media_destination() : port(-1), id(-1) {}
	// The input `id` of the consumer whose control port is `port`.
	media_destination(port_id port, int32 id) : port(port), id(id) {}
	// The consumer's control port.
	port_id port;
	// The consumer's own id of the input.
	int32 id;
	// No destination: port -1, id -1.
	static const media_destination null;
};

// Where buffers come from: a producer's port and the id of one of its outputs
// there.
struct MEDIAKIT_EXPORT media_source {
	media_source() : port(-1), id(-1) {}
	// The output `id` of the producer whose control port is `port`.
	media_source(port_id port, int32 id) : port(port), id(id) {}
	// The producer's control port.
	port_id port;
	// The producer's own id of the output.
	int32 id;
	// No source: port -1, id -1.
	static const media_source null;
};

// Two destinations are equal when their port and id are.
MEDIAKIT_EXPORT bool operator==(const media_destination& a,
                                const media_destination& b);
// Not operator==.
MEDIAKIT_EXPORT bool operator!=(const media_destination& a,
                                const media_destination& b);
// Two sources are equal when their port and id are.
MEDIAKIT_EXPORT bool operator==(const media_source& a, const media_source& b);
// Not operator==.
MEDIAKIT_EXPORT bool operator!=(const media_source& a, const media_source& b);

// Uncompressed audio: interleaved frames of `channel_count` samples. A field of
// 0 is a wildcard: any value.
struct MEDIAKIT_EXPORT media_raw_audio_format {
	enum {
		B_AUDIO_UCHAR = 0x11,
		B_AUDIO_CHAR = 0x1,
		B_AUDIO_SHORT = 0x2,
		B_AUDIO_INT = 0x4,
		B_AUDIO_FLOAT = 0x24,
		B_AUDIO_SIZE_MASK = 0xf,
	};

	// Frames per second.
	float frame_rate;
	// Samples in a frame.
	uint32 channel_count;
	// The sample format (B_AUDIO_FLOAT, ...); its low four bits are the bytes
	// of a sample.
	uint32 format;
	// B_MEDIA_BIG_ENDIAN or B_MEDIA_LITTLE_ENDIAN.
	uint32 byte_order;
	// Bytes in each buffer.
	size_t buffer_size;

	// Every field 0: "any value".
	static const media_raw_audio_format wildcard;
};

// Uncompressed video. A field of 0 is a wildcard.
struct MEDIAKIT_EXPORT media_raw_video_format {
	// Fields per second.
	float field_rate;
	// Fields per frame: 1 progressive, 2 interlaced.
	uint32 interlace;
	// The first line that holds picture.
	uint32 first_active;
	// The last line that holds picture.
	uint32 last_active;
	// How the lines are ordered.
	uint32 orientation;
	// The width of a pixel, relative to pixel_height_aspect.
	uint16 pixel_width_aspect;
	// The height of a pixel, relative to pixel_width_aspect.
	uint16 pixel_height_aspect;
	// Pixels in a line.
	uint32 display_width;
	// Lines in a frame.
	uint32 display_height;
	// Bytes from one line to the next.
	uint32 bytes_per_row;

	// Every field 0: "any value".
	static const media_raw_video_format wildcard;
};

// The format of a stream: its type and the description that goes with the type.
struct MEDIAKIT_EXPORT media_format {
	media_format();
	// A copy of `other`.
	media_format(const media_format& other) = default;
	// Takes every field of `other`.
	media_format& operator=(const media_format& other) = default;

	// Whether the type is B_MEDIA_RAW_AUDIO.
	bool IsAudio() const { return type == B_MEDIA_RAW_AUDIO; }
	// Whether the type is B_MEDIA_RAW_VIDEO.
	bool IsVideo() const { return type == B_MEDIA_RAW_VIDEO; }

	// The type of the stream; B_MEDIA_UNKNOWN_TYPE is a wildcard for the whole
	// format.
	media_type type;
	// The type of `user_data`, 0 for none.
	type_code user_data_type;
	// Data the nodes agree on between them.
	uchar user_data[48];
	// Flags a node must support to take the format.
	uint32 require_flags;
	// Flags a node must not need to take the format.
	uint32 deny_flags;
	union {
		media_raw_audio_format raw_audio;
		media_raw_video_format raw_video;
		uchar _reserved_[96];
	} u; // The description for the type: raw_audio or raw_video.
};

// Two formats are equal when every field of them is.
MEDIAKIT_EXPORT bool operator==(const media_format& a, const media_format& b);

// True when `a` and `b` could describe the same stream: same type, and every
// raw-audio field either equal or a wildcard (0) on one side.
MEDIAKIT_EXPORT bool format_is_compatible(const media_format& a,
                                          const media_format& b);

// A consumer's input: where its buffers go (destination) and, once connected,
// where they come from (source).
struct MEDIAKIT_EXPORT media_input {
	media_input();
	// The consumer.
	media_node node;
	// The producer's output it is connected to; media_source::null while free.
	media_source source;
	// The input itself.
	media_destination destination;
	// The format agreed, or the one it would take.
	media_format format;
	// The input's name, terminated.
	char name[B_MEDIA_NAME_LENGTH];
};

// A producer's output: where its buffers come from (source) and, once
// connected, where they go (destination).
struct MEDIAKIT_EXPORT media_output {
	media_output();
	// The producer.
	media_node node;
	// The output itself.
	media_source source;
	// The consumer's input it is connected to; media_destination::null while
	// free.
	media_destination destination;
	// The format agreed, or the one it would give.
	media_format format;
	// The output's name, terminated.
	char name[B_MEDIA_NAME_LENGTH];
};

// The header that travels with each buffer.
struct media_header {
	// The media type of the buffer's data.
	media_type type;
	// The buffer's id.
	media_buffer_id buffer;
	// The id of the input it is sent to (media_destination::id); SendBuffer
	// sets it.
	int32 destination;
	// The id of the time source `start_time` is counted on. Consumers check
	// it against their own time source and may refuse a buffer timed on
	// another clock.
	media_node_id time_source;
	// Not used.
	uint32 _deprecated_;
	// Bytes of the buffer that hold data.
	uint32 size_used;
	// The performance time at which the buffer's data is due, in µs.
	bigtime_t start_time;
	// Not used by the kit.
	port_id owner;
	// Flags of the buffer's data; none are defined.
	uint32 flags;
	// The type of `user_data`, 0 for none.
	uint32 user_data_type;
	// Data the nodes agree on between them.
	uchar user_data[64];
	// Kept for later use.
	uint32 _reserved_[2];
	// Not used by the kit.
	int32 orig_size;
	// Not used by the kit.
	int32 data_offset;
};

// A producer's mark of a place in its stream, as SeekTagRequested gives it.
struct media_seek_tag {
	// The producer's own bytes.
	char data[16];
};

// What RequestCompleted tells a node of a request it made of another.
struct media_request_info {
	// The kinds of request.
	enum what_code {
		B_SET_VIDEO_CLIPPING_FOR = 1,
		B_REQUEST_FORMAT_CHANGE,
		B_SET_OUTPUT_ENABLED,
		B_SET_OUTPUT_BUFFERS_FOR,
		B_FORMAT_CHANGED = 4097,
	};
	// Which request completed.
	what_code what;
	// The change tag of the request.
	int32 change_tag;
	// Its result.
	status_t status;
	// The requester's own value, given with the request.
	void* cookie;
	// The requester's own data, given with the request.
	void* user_data;
	// The output the request was about.
	media_source source;
	// The input the request was about.
	media_destination destination;
	// The format the request was about.
	media_format format;
};

// One attribute of a node, as GetNodeAttributes gives it.
struct media_node_attribute {
	enum {
		B_R40_COMPILED = 1,
		B_USER_ATTRIBUTE_NAME = 0x1000000,
		B_FIRST_USER_ATTRIBUTE,
	};
	// Which attribute.
	uint32 what;
	// Its flags.
	uint32 flags;
	// Its value.
	int64 data;
};
