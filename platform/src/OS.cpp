// Ports and time: the system services the rest of the kit is built on.
// Any thread may call any function here.
//
// A port is a ring of fixed-size slots, all allocated when the port is made
// (wire/PortRing.cpp); the process's transport (KitTransport.h) makes it,
// hands out its id and finds its ring again, in this process's memory or,
// under the media server, in memory shared with other processes. The calls
// here check their arguments, find the ring and leave the rest to it.

#include "OS.h"

#include <cerrno>
#include <cinttypes>

#include <time.h>
#include <unistd.h>

#include "KitPrivate.h"
#include "KitStats.h"
#include "transport/KitTransport.h"
#include "transport/PortTable.h"

namespace {

void sleep_until(bigtime_t until) {
	struct timespec when;
	when.tv_sec = until / 1000000;
	when.tv_nsec = (until % 1000000) * 1000;
	while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &when, nullptr) ==
	       EINTR) {
	}
}

} // namespace

port_id create_port(int32 capacity, const char* name) {
	return kit_current_transport().CreatePort(capacity, name);
}

status_t delete_port(port_id id) {
	status_t status = kit_current_transport().DeletePort(id);
	if (status == B_OK)
		kit_debug("port %" PRId32 " deleted", id);
	return status;
}

status_t write_port(port_id port, int32 code, const void* buffer, size_t size) {
	return write_port_etc(port, code, buffer, size, 0, 0);
}

status_t write_port_etc(port_id id, int32 code, const void* buffer, size_t size,
                        uint32 flags, bigtime_t timeout) {
	if (size > B_PORT_MAX_MESSAGE_SIZE || (buffer == nullptr && size > 0))
		return B_BAD_VALUE;
	port_ref port = kit_current_transport().FindPort(id);
	if (!port)
		return B_BAD_PORT_ID;
	return port->Write(code, buffer, size, make_deadline(flags, timeout));
}

ssize_t read_port(port_id port, int32* code, void* buffer, size_t size) {
	return read_port_etc(port, code, buffer, size, 0, 0);
}

ssize_t read_port_etc(port_id id, int32* code, void* buffer, size_t size,
                      uint32 flags, bigtime_t timeout) {
	if (buffer == nullptr && size > 0)
		return B_BAD_VALUE;
	port_ref port = kit_current_transport().FindPort(id);
	if (!port)
		return B_BAD_PORT_ID;
	return port->Read(code, buffer, size, make_deadline(flags, timeout));
}

ssize_t port_buffer_size_etc(port_id id, uint32 flags, bigtime_t timeout) {
	port_ref port = kit_current_transport().FindPort(id);
	if (!port)
		return B_BAD_PORT_ID;
	return port->NextSize(make_deadline(flags, timeout));
}

status_t close_port(port_id id) {
	port_ref port = kit_current_transport().FindPort(id);
	if (!port)
		return B_BAD_PORT_ID;
	if (!port.Entry()->own)
		return B_NOT_ALLOWED;
	port->Close();
	return B_OK;
}

ssize_t port_count(port_id id) {
	port_ref port = kit_current_transport().FindPort(id);
	if (!port)
		return B_BAD_PORT_ID;
	return port->Count();
}

bool kit_port_broken(port_id id) {
	port_ref port = kit_current_transport().FindPort(id);
	return port && port->IsBroken();
}

int32 kit_port_count() {
	return kit_current_transport().CountPorts();
}

bigtime_t system_time() {
	struct timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<bigtime_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

status_t snooze(bigtime_t duration) {
	if (duration <= 0)
		return B_OK;
	bigtime_t now = system_time();
	if (duration >= B_INFINITE_TIMEOUT - now)
		return snooze_until(B_INFINITE_TIMEOUT);
	return snooze_until(now + duration);
}

status_t snooze_until(bigtime_t until) {
	if (until > system_time())
		sleep_until(until);
	return B_OK;
}

thread_id find_thread(const char* name) {
	// Threads have no names here: only the caller's own id can be found.
	if (name != nullptr)
		return B_NAME_NOT_FOUND;
	return static_cast<thread_id>(gettid());
}
