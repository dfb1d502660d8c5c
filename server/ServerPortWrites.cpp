// Writing to clients' ports from the media server, which never waits on a
// client: a message that does not fit into a port at once waits in order
// behind what the port already owes, and is retried from the poll loop,
// each time later while the port takes nothing, until the port is given up
// on. The server's one thread.

#include <algorithm>
#include <cstdio>

#include "MediaServer.h"
#include "ServerLimits.h"
#include "wire/PortRing.h"

using namespace server_limits;

namespace {

// Neither a timeout nor a wait for another caller's claim: the server's
// writes never wait on a client.
wait_deadline no_wait() {
	wait_deadline deadline = make_deadline(B_RELATIVE_TIMEOUT, 0);
	deadline.no_claim_wait = true;
	return deadline;
}

} // namespace

bool MediaServer::WriteToClient(port_id to, int32 code, const void* data,
                                size_t size) {
	port* entry = PortFor(to);
	if (entry == nullptr || size > B_PORT_MAX_MESSAGE_SIZE)
		return false;
	auto stuck = fStuckPorts.find(to);
	if (stuck == fStuckPorts.end()) {
		PortRing ring;
		if (!ring.Attach(entry->area.address, entry->area.size, true))
			return false;
		status_t status = ring.Write(code, data, size, no_wait());
		if (status == B_OK)
			return true;
		if (status != B_WOULD_BLOCK && status != B_TIMED_OUT)
			return false;
		// Full: the message waits in order with whatever else the port is
		// owed, and the port is not tried again per message, only from the
		// poll loop.
		const bigtime_t now = system_time();
		stuck_port fresh;
		fresh.retry_at = now + kFirstRetry;
		fresh.progress_at = now;
		fresh.backoff = kFirstRetry;
		stuck = fStuckPorts.emplace(to, std::move(fresh)).first;
	}
	if (stuck->second.queue.size() >= kMostQueued) {
		stuck->second.dropped++;
		return true;
	}
	queued_message message;
	message.code = code;
	message.data.assign(static_cast<const char*>(data), size);
	stuck->second.queue.push_back(std::move(message));
	return true;
}

void MediaServer::RetryStuckPorts() {
	const bigtime_t now = system_time();
	for (auto it = fStuckPorts.begin(); it != fStuckPorts.end();) {
		stuck_port& stuck = it->second;
		if (stuck.retry_at > now) {
			++it;
			continue;
		}
		port* entry = PortFor(it->first);
		PortRing ring;
		if (entry == nullptr ||
		    !ring.Attach(entry->area.address, entry->area.size, true)) {
			it = fStuckPorts.erase(it);
			continue;
		}
		bool took = false;
		status_t status = B_OK;
		while (!stuck.queue.empty()) {
			const queued_message& next = stuck.queue.front();
			status = ring.Write(next.code, next.data.data(), next.data.size(),
			                    no_wait());
			if (status != B_OK)
				break;
			stuck.queue.pop_front();
			took = true;
		}
		if (stuck.queue.empty() ||
		    (status != B_WOULD_BLOCK && status != B_TIMED_OUT)) {
			// All delivered, or the port refuses everyone now.
			if (stuck.dropped > 0)
				fprintf(stderr,
				        "velmor-media-server: port %d was owed more than %d "
				        "messages; dropped %d\n",
				        int(it->first), int(kMostQueued), int(stuck.dropped));
			it = fStuckPorts.erase(it);
			continue;
		}
		if (took) {
			stuck.progress_at = now;
			stuck.backoff = kFirstRetry;
		} else {
			stuck.backoff = std::min(stuck.backoff * 2, kLongestRetry);
		}
		if (now - stuck.progress_at >= kStuckGiveUp) {
			fprintf(stderr,
			        "velmor-media-server: port %d took nothing for %g s; "
			        "dropped %d messages owed to it\n",
			        int(it->first), double(kStuckGiveUp) / 1e6,
			        int(stuck.queue.size()) + int(stuck.dropped));
			it = fStuckPorts.erase(it);
			continue;
		}
		stuck.retry_at = now + stuck.backoff;
		++it;
	}
}
