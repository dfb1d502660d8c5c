// The public calls of MediaServices.h, over the process's transport. Any
// thread.

#include "MediaServices.h"

#include <cstring>

#include "KitTransport.h"

namespace {

// Turns the transport's record into the public struct for both lookups below. It checks neither
// pointer, so callers must reject a null `out` first.
void copy_record(const media_server::node_record& from, media_node_info* to) {
	to->node = from.node;
	to->port = from.port;
	to->kinds = from.kinds;
	to->owner_pid = from.owner_pid;
	static_assert(sizeof(to->name) == sizeof(from.name));
	memcpy(to->name, from.name, sizeof(to->name));
	memcpy(to->published, from.published, sizeof(to->published));
	// Ends both strings whatever the record held: a name that fills the whole array loses its last
	// byte.
	to->name[sizeof(to->name) - 1] = '\0';
	to->published[sizeof(to->published) - 1] = '\0';
}

} // namespace

status_t use_media_server() {
	return kit_choose_served_transport();
}

bool media_server_in_use() {
	// Compares the name's text, so a transport that reports any other name makes this false.
	return strcmp(kit_current_transport().Name(), "served") == 0;
}

status_t publish_media_node(media_node_id node, const char* name) {
	// An empty name is refused here, while the lookup below passes one on to the transport.
	if (name == nullptr || name[0] == '\0')
		return B_BAD_VALUE;
	return kit_current_transport().PublishNode(node, name);
}

status_t find_published_media_node(const char* name, media_node_info* out) {
	if (name == nullptr || out == nullptr)
		return B_BAD_VALUE;
	media_server::node_record record;
	status_t status = kit_current_transport().FindPublishedNode(name, &record);
	// `out` is written only on success; after a failure it keeps its old contents.
	if (status == B_OK)
		copy_record(record, out);
	return status;
}

// No cursor is kept here: the caller's `after` alone carries the position between calls.
status_t get_next_media_node_info(media_node_id after, media_node_info* out) {
	if (out == nullptr)
		return B_BAD_VALUE;
	media_server::node_record record;
	status_t status = kit_current_transport().NextNode(after, &record);
	if (status == B_OK)
		copy_record(record, out);
	return status;
}

status_t get_media_server_counts(media_server_counts* out) {
	if (out == nullptr)
		return B_BAD_VALUE;
	media_server::counts counts;
	status_t status = kit_current_transport().GetCounts(&counts);
	if (status == B_OK) {
		// Copied field by field, so a count added to both structs needs its own line here.
		out->clients = counts.clients;
		out->nodes = counts.nodes;
		out->ports = counts.ports;
		out->connections = counts.connections;
		out->groups = counts.groups;
		out->held_buffers = counts.held_buffers;
	}
	return status;
}
