// What the kit's own source files share with each other and nobody else.
#pragma once

#include "Buffer.h"
#include "MediaDefs.h"

// A fresh id in the node id space, shared by nodes and time sources.
// Id 1 is the system time source; ids handed out start at 2.
media_node_id kit_allocate_node_id();

// The buffer with that id when it exists and is held (requested and not
// yet recycled), else NULL. The consumer's side of the kit uses it for every
// buffer id that arrives on a port, so that an id naming no buffer, or a
// buffer already recycled, is refused instead of used.
BBuffer* kit_buffer_for_receive(media_buffer_id id);

// Counts one malformed message refused by a receiving side.
void kit_count_bad_message();
// Control threads: counted up when one starts, down when it ends.
void kit_thread_started();
void kit_thread_ended();
