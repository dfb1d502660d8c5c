// What each process may hold in the media server, over all its
// connections: Allow says whether it may have one more of something (and
// logs a refusal, at most once a second for a process), GiveBack returns
// one and forgets a process that holds nothing. The server's one thread.

#include <algorithm>
#include <cstdio>

#include "MediaServer.h"
#include "ServerLimits.h"

using namespace server_limits;

bool MediaServer::Allow(const client& from, const char* what, int32 held,
                        int32 most, bool descriptor) {
	process& owner = ProcessOf(from);
	const char* refused = nullptr;
	int32 limit = 0;
	const int32 open = fBaseDescriptors + [this] {
		int32 total = 0;
		for (const auto& each : fProcesses)
			total += each.second.Descriptors();
		return total;
	}();
	const int32 share = std::max<int32>((fDescriptorLimit - fBaseDescriptors) /
	                                        kDescriptorShare,
	                                    kMaxClientsPerProcess);
	if (held >= most) {
		refused = what;
		limit = most;
	} else if (descriptor && owner.Descriptors() >= share) {
		refused = "descriptors";
		limit = share;
	} else if (descriptor && open >= fDescriptorLimit - kSpareDescriptors) {
		refused = "descriptors of all processes";
		limit = fDescriptorLimit - kSpareDescriptors;
	}
	if (refused == nullptr)
		return true;
	const bigtime_t now = system_time();
	if (owner.refusal_logged < 0 ||
	    now - owner.refusal_logged >= kRefusalLogInterval) {
		owner.refusal_logged = now;
		fprintf(stderr,
		        "velmor-media-server: refused pid %d more %s: %d at most\n",
		        int(from.pid), refused, int(limit));
	}
	return false;
}

void MediaServer::GiveBack(pid_t pid, int32 process::*count) {
	auto found = fProcesses.find(pid);
	if (found == fProcesses.end())
		return;
	process& owner = found->second;
	if (owner.*count > 0)
		owner.*count -= 1;
	if (owner.Descriptors() == 0 && owner.nodes == 0 && owner.records == 0)
		fProcesses.erase(found);
}
