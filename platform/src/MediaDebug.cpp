// The kit's debug lines; see MediaDebug.h and kit_debug in KitPrivate.h.
// Any thread: the switch is one atomic flag, and each line is one fprintf,
// which the C library writes whole.
#include "MediaDebug.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "KitPrivate.h"

namespace {

bool debug_from_environment() {
	const char* value = getenv("VELMOR_DEBUG");
	return value != nullptr && value[0] != '\0' && strcmp(value, "0") != 0;
}

std::atomic<bool>& debug_flag() {
	static std::atomic<bool> flag{debug_from_environment()};
	return flag;
}

} // namespace

void set_media_debug(bool enabled) {
	debug_flag().store(enabled, std::memory_order_relaxed);
}

bool media_debug_enabled() {
	return debug_flag().load(std::memory_order_relaxed);
}

void kit_debug(const char* format, ...) {
	if (!media_debug_enabled())
		return;
	char line[512];
	va_list arguments;
	va_start(arguments, format);
	vsnprintf(line, sizeof(line), format, arguments);
	va_end(arguments);
	fprintf(stderr, "mediakit: debug: %s\n", line);
}
