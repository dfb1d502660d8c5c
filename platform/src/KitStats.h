// Counters of the kit's live objects, for tests and benchmarks that check
// that nothing is left behind. Not part of the kit's own classes. Any thread.
#pragma once

#include "SupportDefs.h"

// Ports that exist now.
int32 kit_port_count();
// Control threads that are running now.
int32 kit_thread_count();
// Buffer groups whose memory is still allocated (including deleted groups
// whose buffers are still held).
int32 kit_group_count();
// Buffers that exist now, and of those the ones held (requested and not yet
// recycled).
int32 kit_buffer_count();
int32 kit_held_buffer_count();
// Registered nodes.
int32 kit_node_count();
// Messages that a receiving side refused as malformed (bad code or size).
int64 kit_bad_message_count();
// Notifications (late notices, latency changes) dropped because the port
// they were sent to was full.
int64 kit_dropped_notification_count();
// Events that a full timed event queue refused.
int64 kit_refused_event_count();
// Buffers that another process gave back to this process's groups and that
// were refused: not sent to the port they came back from, without the
// token of their delivery, or given back a second time.
int64 kit_refused_return_count();
