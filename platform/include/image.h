// Loading add-ons: shared libraries opened through the dynamic loader.
// Any thread.
#pragma once

#include "MediaKitExport.h"
#include "SupportDefs.h"

// A loaded add-on image, as load_add_on gives it (> 0).
typedef int32 image_id;

enum {
	B_SYMBOL_TYPE_DATA = 0x1,
	B_SYMBOL_TYPE_TEXT = 0x2,
	B_SYMBOL_TYPE_ANY = 0x5,
};

// Opens the shared library at `path` and returns its image id (> 0).
// A path without a slash is taken relative to the working directory, never
// searched for along the loader's library path.
// Returns B_BAD_VALUE for a NULL or empty path, B_ERROR (with the loader's
// reason on standard error) when the library cannot be loaded.
MEDIAKIT_EXPORT image_id load_add_on(const char* path);

// Closes the image. Returns B_OK or B_BAD_IMAGE_ID.
MEDIAKIT_EXPORT status_t unload_add_on(image_id image);

// Finds `name` among the symbols the image itself defines (not those of the
// libraries it links to). Returns B_OK, B_BAD_IMAGE_ID, B_BAD_VALUE for a
// NULL name or location, B_MISSING_SYMBOL when the image defines no such
// symbol.
MEDIAKIT_EXPORT status_t get_image_symbol(image_id image, const char* name,
                                          int32 symbolType, void** location);
