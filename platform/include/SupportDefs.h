// Basic integer types, result codes and error constants shared by every
// kit header. Any thread.
#pragma once

#include "MediaKitExport.h"

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Integers of fixed width, and the kit's names for a result and a time.
// @{
typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef unsigned char uchar;

// A result: B_OK (0) or a negative error code.
typedef int32 status_t;
// A time or a duration, in microseconds.
typedef int64 bigtime_t;
// The type of a piece of data, as four characters.
typedef uint32 type_code;
// @}

#ifndef NULL
// The null pointer.
#define NULL nullptr
#endif

// The bases of the ranges of error codes.
// @{
constexpr status_t B_GENERAL_ERROR_BASE = static_cast<status_t>(0x80000000u);
constexpr status_t B_OS_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x1000;
constexpr status_t B_MEDIA_ERROR_BASE = B_GENERAL_ERROR_BASE + 0x4000;
// @}

// Success.
constexpr status_t B_OK = 0;
// A failure with no more to say.
constexpr status_t B_ERROR = -1;
// The same as B_OK.
constexpr status_t B_NO_ERROR = 0;

// General errors; strerror_kit gives the text of each.
// @{
constexpr status_t B_NO_MEMORY = B_GENERAL_ERROR_BASE + 0x00;
constexpr status_t B_IO_ERROR = B_GENERAL_ERROR_BASE + 0x01;
constexpr status_t B_PERMISSION_DENIED = B_GENERAL_ERROR_BASE + 0x02;
constexpr status_t B_BAD_INDEX = B_GENERAL_ERROR_BASE + 0x03;
constexpr status_t B_BAD_TYPE = B_GENERAL_ERROR_BASE + 0x04;
constexpr status_t B_BAD_VALUE = B_GENERAL_ERROR_BASE + 0x05;
constexpr status_t B_MISMATCHED_VALUES = B_GENERAL_ERROR_BASE + 0x06;
constexpr status_t B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE + 0x07;
constexpr status_t B_NAME_IN_USE = B_GENERAL_ERROR_BASE + 0x08;
constexpr status_t B_TIMED_OUT = B_GENERAL_ERROR_BASE + 0x09;
constexpr status_t B_INTERRUPTED = B_GENERAL_ERROR_BASE + 0x0A;
constexpr status_t B_WOULD_BLOCK = B_GENERAL_ERROR_BASE + 0x0B;
constexpr status_t B_CANCELED = B_GENERAL_ERROR_BASE + 0x0C;
constexpr status_t B_NO_INIT = B_GENERAL_ERROR_BASE + 0x0D;
constexpr status_t B_BUSY = B_GENERAL_ERROR_BASE + 0x0E;
constexpr status_t B_NOT_ALLOWED = B_GENERAL_ERROR_BASE + 0x0F;
constexpr status_t B_BAD_DATA = B_GENERAL_ERROR_BASE + 0x10;
constexpr status_t B_DONT_DO_THAT = B_GENERAL_ERROR_BASE + 0x11;
constexpr status_t B_NOT_SUPPORTED = B_GENERAL_ERROR_BASE + 0x12;
// @}

// Errors of ports, threads and images.
// @{
constexpr status_t B_BAD_THREAD_ID = B_OS_ERROR_BASE + 0x100;
constexpr status_t B_NO_MORE_THREADS = B_OS_ERROR_BASE + 0x101;
constexpr status_t B_BAD_PORT_ID = B_OS_ERROR_BASE + 0x700;
constexpr status_t B_NO_MORE_PORTS = B_OS_ERROR_BASE + 0x701;
constexpr status_t B_BAD_IMAGE_ID = B_OS_ERROR_BASE + 0x800;
constexpr status_t B_MISSING_SYMBOL = B_OS_ERROR_BASE + 0x802;
// @}

// Errors of the media kit.
// @{
constexpr status_t B_MEDIA_SYSTEM_FAILURE = B_MEDIA_ERROR_BASE + 0x108;
constexpr status_t B_MEDIA_BAD_NODE = B_MEDIA_ERROR_BASE + 0x109;
constexpr status_t B_MEDIA_NODE_BUSY = B_MEDIA_ERROR_BASE + 0x10A;
constexpr status_t B_MEDIA_BAD_FORMAT = B_MEDIA_ERROR_BASE + 0x10B;
constexpr status_t B_MEDIA_BAD_BUFFER = B_MEDIA_ERROR_BASE + 0x10C;
constexpr status_t B_MEDIA_TOO_MANY_NODES = B_MEDIA_ERROR_BASE + 0x10D;
constexpr status_t B_MEDIA_TOO_MANY_BUFFERS = B_MEDIA_ERROR_BASE + 0x10E;
constexpr status_t B_MEDIA_NODE_ALREADY_EXISTS = B_MEDIA_ERROR_BASE + 0x10F;
constexpr status_t B_MEDIA_BUFFER_ALREADY_EXISTS = B_MEDIA_ERROR_BASE + 0x110;
constexpr status_t B_MEDIA_BAD_SOURCE = B_MEDIA_ERROR_BASE + 0x111;
constexpr status_t B_MEDIA_BAD_DESTINATION = B_MEDIA_ERROR_BASE + 0x112;
constexpr status_t B_MEDIA_ALREADY_CONNECTED = B_MEDIA_ERROR_BASE + 0x113;
constexpr status_t B_MEDIA_NOT_CONNECTED = B_MEDIA_ERROR_BASE + 0x114;
constexpr status_t B_MEDIA_BAD_CLIP_FORMAT = B_MEDIA_ERROR_BASE + 0x115;
constexpr status_t B_MEDIA_ADDON_FAILED = B_MEDIA_ERROR_BASE + 0x116;
constexpr status_t B_MEDIA_ADDON_DISABLED = B_MEDIA_ERROR_BASE + 0x117;
constexpr status_t B_MEDIA_CHANGE_IN_PROGRESS = B_MEDIA_ERROR_BASE + 0x118;
constexpr status_t B_MEDIA_STALE_CHANGE_COUNT = B_MEDIA_ERROR_BASE + 0x119;
constexpr status_t B_MEDIA_ADDON_RESTRICTED = B_MEDIA_ERROR_BASE + 0x11A;
constexpr status_t B_MEDIA_NO_HANDLER = B_MEDIA_ERROR_BASE + 0x11B;
constexpr status_t B_MEDIA_DUPLICATE_FORMAT = B_MEDIA_ERROR_BASE + 0x11C;
constexpr status_t B_MEDIA_REALTIME_DISABLED = B_MEDIA_ERROR_BASE + 0x11D;
constexpr status_t B_MEDIA_REALTIME_UNAVAILABLE = B_MEDIA_ERROR_BASE + 0x11E;
// @}

// The text of a status code, for error messages ("Bad port ID" and so on).
MEDIAKIT_EXPORT const char* strerror_kit(status_t status);
