// MEDIAKIT_EXPORT marks what libmediakit.so exports. The library is built
// with hidden visibility, so that only the classes and functions declared
// with this mark are its interface; everything else stays inside it.
#pragma once

// Exported from libmediakit.so: put before the name of a public class, or
// before the declaration of a public function.
#define MEDIAKIT_EXPORT __attribute__((visibility("default")))
