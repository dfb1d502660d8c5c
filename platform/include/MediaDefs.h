// The media kit's value types: node identities, sources and destinations,
// formats, inputs and outputs, buffer headers. Plain values, any thread.
#pragma once

#include "MediaKitExport.h"
#include "OS.h"
#include "SupportDefs.h"

typedef int32 media_node_id;
typedef int32 media_buffer_id;
typedef int32 media_addon_id;

constexpr int32 B_MEDIA_NAME_LENGTH = 64;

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

struct MEDIAKIT_EXPORT media_node {
	media_node() : node(-1), port(-1), kind(0) {}
	media_node_id node;
	port_id port;
	uint32 kind;
	static const media_node null;
};

MEDIAKIT_EXPORT bool operator==(const media_node& a, const media_node& b);
MEDIAKIT_EXPORT bool operator!=(const media_node& a, const media_node& b);

struct MEDIAKIT_EXPORT media_destination {
	media_destination() : port(-1), id(-1) {}
	media_destination(port_id port, int32 id) : port(port), id(id) {}
	port_id port;
	int32 id;
	static const media_destination null;
};

struct MEDIAKIT_EXPORT media_source {
	media_source() : port(-1), id(-1) {}
	media_source(port_id port, int32 id) : port(port), id(id) {}
	port_id port;
	int32 id;
	static const media_source null;
};

MEDIAKIT_EXPORT bool operator==(const media_destination& a,
                                const media_destination& b);
MEDIAKIT_EXPORT bool operator!=(const media_destination& a,
                                const media_destination& b);
MEDIAKIT_EXPORT bool operator==(const media_source& a, const media_source& b);
MEDIAKIT_EXPORT bool operator!=(const media_source& a, const media_source& b);

struct MEDIAKIT_EXPORT media_raw_audio_format {
	enum {
		B_AUDIO_UCHAR = 0x11,
		B_AUDIO_CHAR = 0x1,
		B_AUDIO_SHORT = 0x2,
		B_AUDIO_INT = 0x4,
		B_AUDIO_FLOAT = 0x24,
		B_AUDIO_SIZE_MASK = 0xf,
	};

	float frame_rate;
	uint32 channel_count;
	uint32 format;
	uint32 byte_order;
	size_t buffer_size;

	// Every field 0: "any value".
	static const media_raw_audio_format wildcard;
};

struct MEDIAKIT_EXPORT media_raw_video_format {
	float field_rate;
	uint32 interlace;
	uint32 first_active;
	uint32 last_active;
	uint32 orientation;
	uint16 pixel_width_aspect;
	uint16 pixel_height_aspect;
	uint32 display_width;
	uint32 display_height;
	uint32 bytes_per_row;

	static const media_raw_video_format wildcard;
};

struct MEDIAKIT_EXPORT media_format {
	media_format();
	media_format(const media_format& other) = default;
	media_format& operator=(const media_format& other) = default;

	bool IsAudio() const { return type == B_MEDIA_RAW_AUDIO; }
	bool IsVideo() const { return type == B_MEDIA_RAW_VIDEO; }

	media_type type;
	type_code user_data_type;
	uchar user_data[48];
	uint32 require_flags;
	uint32 deny_flags;
	union {
		media_raw_audio_format raw_audio;
		media_raw_video_format raw_video;
		uchar _reserved_[96];
	} u;
};

MEDIAKIT_EXPORT bool operator==(const media_format& a, const media_format& b);

// True when `a` and `b` could describe the same stream: same type, and every
// raw-audio field either equal or a wildcard (0) on one side.
MEDIAKIT_EXPORT bool format_is_compatible(const media_format& a,
                                          const media_format& b);

struct MEDIAKIT_EXPORT media_input {
	media_input();
	media_node node;
	media_source source;
	media_destination destination;
	media_format format;
	char name[B_MEDIA_NAME_LENGTH];
};

struct MEDIAKIT_EXPORT media_output {
	media_output();
	media_node node;
	media_source source;
	media_destination destination;
	media_format format;
	char name[B_MEDIA_NAME_LENGTH];
};

// The header that travels with each buffer.
struct media_header {
	media_type type;
	media_buffer_id buffer;
	int32 destination;
	media_node_id time_source;
	uint32 _deprecated_;
	uint32 size_used;
	bigtime_t start_time;
	port_id owner;
	uint32 flags;
	uint32 user_data_type;
	uchar user_data[64];
	uint32 _reserved_[2];
	int32 orig_size;
	int32 data_offset;
};

struct media_seek_tag {
	char data[16];
};

struct media_request_info {
	enum what_code {
		B_SET_VIDEO_CLIPPING_FOR = 1,
		B_REQUEST_FORMAT_CHANGE,
		B_SET_OUTPUT_ENABLED,
		B_SET_OUTPUT_BUFFERS_FOR,
		B_FORMAT_CHANGED = 4097,
	};
	what_code what;
	int32 change_tag;
	status_t status;
	void* cookie;
	void* user_data;
	media_source source;
	media_destination destination;
	media_format format;
};

struct media_node_attribute {
	enum {
		B_R40_COMPILED = 1,
		B_USER_ATTRIBUTE_NAME = 0x1000000,
		B_FIRST_USER_ATTRIBUTE,
	};
	uint32 what;
	uint32 flags;
	int64 data;
};
