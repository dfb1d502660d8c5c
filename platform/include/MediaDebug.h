// The kit's own debug lines: what it does as nodes connect and disconnect,
// ports go and buffer groups are made, one line each on standard error,
// starting "mediakit: debug: ". Off unless the environment variable
// VELMOR_DEBUG is set (to anything but "" or "0") when the kit first looks
// at it, or a program turns them on. Not part of the kit's own classes.
// Any thread.
#pragma once

#include "MediaKitExport.h"

// Turns the debug lines on or off for the whole process.
MEDIAKIT_EXPORT void set_media_debug(bool enabled);
// Whether the debug lines are on.
MEDIAKIT_EXPORT bool media_debug_enabled();
