// The choice of the process's transport: made once, on first use or by
// kit_use_media_server, and kept for the life of the process (ports
// of one transport mean nothing to the other). Any thread.

#include "transport/KitTransport.h"

#include "KitPrivate.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex sChoiceLock;
// Never destroyed: threads may still use ports while the process exits.
std::atomic<kit_transport*> sTransport{nullptr};

bool served_wanted() {
	const char* wanted = getenv("VELMOR_MEDIA_SERVER");
	return wanted != nullptr && strcmp(wanted, "1") == 0;
}

} // namespace

status_t kit_use_media_server() {
	std::lock_guard<std::mutex> guard(sChoiceLock);
	kit_transport* current = sTransport.load(std::memory_order_acquire);
	if (current != nullptr)
		return current->UsesMediaServer() ? B_OK : B_NOT_ALLOWED;
	status_t status = B_OK;
	kit_transport* served = kit_make_served_transport(&status);
	if (served == nullptr)
		return status;
	sTransport.store(served, std::memory_order_release);
	return B_OK;
}

kit_transport& kit_current_transport() {
	kit_transport* current = sTransport.load(std::memory_order_acquire);
	if (current != nullptr)
		return *current;
	std::lock_guard<std::mutex> guard(sChoiceLock);
	current = sTransport.load(std::memory_order_acquire);
	if (current != nullptr)
		return *current;
	if (served_wanted()) {
		status_t status = B_OK;
		current = kit_make_served_transport(&status);
		if (current == nullptr)
			fprintf(stderr,
			        "mediakit: VELMOR_MEDIA_SERVER=1 but no media server could "
			        "be reached (%s); media services stay in this process\n",
			        strerror_kit(status));
	}
	if (current == nullptr)
		current = kit_make_embedded_transport();
	sTransport.store(current, std::memory_order_release);
	return *current;
}

status_t kit_transport::NoteBufferSent(BBuffer* buffer, port_id port) {
	return kit_note_buffer_sent(buffer, port);
}
