// Texts of the kit's status codes, for error messages. Any thread.

#include "SupportDefs.h"

#include <cstdio>

namespace {

// Turns a status code into readable text by scanning a constant table from the top and returning
// the text of the first entry that matches. A code without an entry is formatted as hexadecimal
// into a buffer that belongs to the calling thread, so the lookup takes no lock.
struct status_text {
	status_t status;
	const char* text;
};

// Being constexpr, the table is ready before any static constructor runs. If two codes ever had
// the same value, the earlier row would win.
constexpr status_text kStatusTexts[] = {
    {B_OK, "No error"},
    {B_ERROR, "General error"},
    {B_NO_MEMORY, "Out of memory"},
    {B_IO_ERROR, "I/O error"},
    {B_PERMISSION_DENIED, "Permission denied"},
    {B_BAD_INDEX, "Index out of range"},
    {B_BAD_TYPE, "Bad type"},
    {B_BAD_VALUE, "Bad value"},
    {B_MISMATCHED_VALUES, "Mismatched values"},
    {B_NAME_NOT_FOUND, "Name not found"},
    {B_NAME_IN_USE, "Name in use"},
    {B_TIMED_OUT, "Operation timed out"},
    {B_INTERRUPTED, "Interrupted"},
    {B_WOULD_BLOCK, "Operation would block"},
    {B_CANCELED, "Operation canceled"},
    {B_NO_INIT, "Not initialized"},
    {B_BUSY, "Device or resource busy"},
    {B_NOT_ALLOWED, "Operation not allowed"},
    {B_BAD_DATA, "Bad data"},
    {B_DONT_DO_THAT, "Don't do that"},
    {B_NOT_SUPPORTED, "Not supported"},

    {B_BAD_THREAD_ID, "Bad thread ID"},
    {B_NO_MORE_THREADS, "No more threads"},
    {B_BAD_PORT_ID, "Bad port ID"},
    {B_NO_MORE_PORTS, "No more ports available"},
    {B_BAD_IMAGE_ID, "Bad image ID"},
    {B_MISSING_SYMBOL, "Symbol not found"},

    {B_MEDIA_SYSTEM_FAILURE, "Media system failure"},
    {B_MEDIA_BAD_NODE, "Bad media node"},
    {B_MEDIA_NODE_BUSY, "Media node busy"},
    {B_MEDIA_BAD_FORMAT, "Bad media format"},
    {B_MEDIA_BAD_BUFFER, "Bad buffer"},
    {B_MEDIA_TOO_MANY_NODES, "Too many nodes"},
    {B_MEDIA_TOO_MANY_BUFFERS, "Too many buffers"},
    {B_MEDIA_NODE_ALREADY_EXISTS, "Media node already exists"},
    {B_MEDIA_BUFFER_ALREADY_EXISTS, "Buffer already exists"},
    {B_MEDIA_BAD_SOURCE, "Bad media source"},
    {B_MEDIA_BAD_DESTINATION, "Bad media destination"},
    {B_MEDIA_ALREADY_CONNECTED, "Already connected"},
    {B_MEDIA_NOT_CONNECTED, "Not connected"},
    {B_MEDIA_BAD_CLIP_FORMAT, "Bad clipping format"},
    {B_MEDIA_ADDON_FAILED, "Media add-on failed"},
    {B_MEDIA_ADDON_DISABLED, "Media add-on disabled"},
    {B_MEDIA_CHANGE_IN_PROGRESS, "Change in progress"},
    {B_MEDIA_STALE_CHANGE_COUNT, "Stale change count"},
    {B_MEDIA_ADDON_RESTRICTED, "Media add-on restricted"},
    {B_MEDIA_NO_HANDLER, "No handler"},
    {B_MEDIA_DUPLICATE_FORMAT, "Duplicate format"},
    {B_MEDIA_REALTIME_DISABLED, "Real-time disabled"},
    {B_MEDIA_REALTIME_UNAVAILABLE, "Real-time unavailable"},
};

} // namespace

// The result is never null and must not be freed. A text from the table stays valid for good, but
// one for an unknown code lasts only until this thread asks about another unknown code, or ends.
const char* strerror_kit(status_t status) {
	for (const status_text& entry : kStatusTexts) {
		if (entry.status == status)
			return entry.text;
	}
	static thread_local char sUnknown[32];
	// The longest result takes 25 of the 32 bytes: 16 for the prefix, 8 digits and the terminator.
	// The cast makes a negative code print as its bit pattern, so -1 gives 0xffffffff.
	snprintf(sUnknown, sizeof(sUnknown), "Unknown error 0x%08x",
	         static_cast<unsigned>(status));
	return sUnknown;
}
