// Ports, time and threads: the system services the kit is built on.
// Every function here may be called from any thread.
#pragma once

#include "MediaKitExport.h"
#include "SupportDefs.h"

// A port's id (> 0).
typedef int32 port_id;
// A thread's id.
typedef int32 thread_id;

// A timeout that never ends.
constexpr bigtime_t B_INFINITE_TIMEOUT = INT64_MAX;

// Flags for the *_etc calls: the timeout is relative to now, or an absolute
// system_time().
enum {
	B_TIMEOUT = 0x8,
	B_RELATIVE_TIMEOUT = 0x8,
	B_ABSOLUTE_TIMEOUT = 0x10,
};

// Largest message a port carries. A port's slots are this size.
constexpr size_t B_PORT_MAX_MESSAGE_SIZE = 1024;
// Largest number of slots a port may have.
constexpr int32 B_MAX_PORT_CAPACITY = 4096;
// The size of a port's or a thread's name, terminator included.
constexpr int32 B_OS_NAME_LENGTH = 32;

// Thread priorities, recorded by the looper.
enum {
	B_LOW_PRIORITY = 5,
	B_NORMAL_PRIORITY = 10,
	B_DISPLAY_PRIORITY = 15,
	B_URGENT_DISPLAY_PRIORITY = 20,
	B_REAL_TIME_DISPLAY_PRIORITY = 100,
	B_URGENT_PRIORITY = 110,
	B_REAL_TIME_PRIORITY = 120,
};

// Makes a port with `capacity` slots of B_PORT_MAX_MESSAGE_SIZE bytes, all
// allocated now. Returns the port id (> 0), B_BAD_VALUE for a capacity out of
// 1 .. B_MAX_PORT_CAPACITY, B_NO_MORE_PORTS when the port table is full.
MEDIAKIT_EXPORT port_id create_port(int32 capacity, const char* name);

// Deletes the port. Waiting readers and writers return B_BAD_PORT_ID; queued
// messages are discarded. Returns B_OK or B_BAD_PORT_ID.
MEDIAKIT_EXPORT status_t delete_port(port_id port);

// Closes the port for writing: writers (waiting or new) get B_BAD_PORT_ID,
// while readers still take the queued messages and then get B_BAD_PORT_ID
// instead of waiting. The port stays until delete_port. Returns B_OK,
// B_BAD_PORT_ID, or B_NOT_ALLOWED for a port of another process (under the
// media server, only a port's maker closes or deletes it).
MEDIAKIT_EXPORT status_t close_port(port_id port);

// Queues one message; waits while the port is full.
// Returns B_OK; B_BAD_PORT_ID for a port that does not exist or was deleted
// while waiting; B_BAD_VALUE for a message larger than
// B_PORT_MAX_MESSAGE_SIZE or a NULL buffer with a size; B_TIMED_OUT (or
// B_WOULD_BLOCK for a zero timeout) when the port stayed full.
MEDIAKIT_EXPORT status_t write_port(port_id port, int32 code,
                                    const void* buffer, size_t size);
// write_port, waiting for room no longer than `timeout`: microseconds from
// now with B_RELATIVE_TIMEOUT (0: not at all), a system_time() with
// B_ABSOLUTE_TIMEOUT, for ever with neither flag.
MEDIAKIT_EXPORT status_t write_port_etc(port_id port, int32 code,
                                        const void* buffer, size_t size,
                                        uint32 flags, bigtime_t timeout);

// Takes the oldest message; waits while the port is empty.
// Returns the size of the message; B_BAD_PORT_ID; B_TIMED_OUT (or
// B_WOULD_BLOCK for a zero timeout) when nothing arrived; B_BAD_VALUE when
// the message is larger than `size` (the message then stays queued, so that
// the reader can ask port_buffer_size_etc and read it again).
MEDIAKIT_EXPORT ssize_t read_port(port_id port, int32* code, void* buffer,
                                  size_t size);
// read_port, waiting for a message no longer than `timeout`, as write_port_etc
// does.
MEDIAKIT_EXPORT ssize_t read_port_etc(port_id port, int32* code, void* buffer,
                                      size_t size, uint32 flags,
                                      bigtime_t timeout);

// Size of the oldest message, waiting for one as read_port_etc does.
MEDIAKIT_EXPORT ssize_t port_buffer_size_etc(port_id port, uint32 flags,
                                             bigtime_t timeout);
// Number of queued messages, or B_BAD_PORT_ID.
MEDIAKIT_EXPORT ssize_t port_count(port_id port);

// Microseconds of a monotonic clock.
MEDIAKIT_EXPORT bigtime_t system_time();
// Sleeps for `duration` microseconds.
MEDIAKIT_EXPORT status_t snooze(bigtime_t duration);
// Sleeps until system_time() reaches `until`.
MEDIAKIT_EXPORT status_t snooze_until(bigtime_t until);
// The calling thread's id (a kernel thread id).
MEDIAKIT_EXPORT thread_id find_thread(const char* name);
