// The roster's record of its connections, to refuse loops. Any thread.
#include "nodes/ConnectionGraph.h"

#include <algorithm>
#include <new>

#include "OS.h"

bool ConnectionGraph::Reserve(const media_source& from,
                               const media_destination& to) {
	if (from.port == to.port)
		return false;
	std::lock_guard<std::mutex> guard(fLock);
	ForgetGoneNodes();
	try {
		if (Reaches(to.port, from.port))
			return false;
		fEdges.push_back(edge{from, to});
	} catch (const std::bad_alloc&) {
		// Without room to check or record it, the connection is refused.
		return false;
	}
	return true;
}

void ConnectionGraph::Remove(const media_source& from,
                              const media_destination& to) {
	std::lock_guard<std::mutex> guard(fLock);
	auto found = std::find_if(fEdges.begin(), fEdges.end(), [&](const edge& e) {
		return e.source == from && e.destination == to;
	});
	if (found != fEdges.end())
		fEdges.erase(found);
}

// A walk over the nodes reachable from `start`, each visited once. May throw
// std::bad_alloc.
bool ConnectionGraph::Reaches(port_id start, port_id goal) const {
	std::vector<port_id> pending{start};
	std::vector<port_id> seen;
	while (!pending.empty()) {
		port_id node = pending.back();
		pending.pop_back();
		if (node == goal)
			return true;
		if (std::find(seen.begin(), seen.end(), node) != seen.end())
			continue;
		seen.push_back(node);
		for (const edge& e : fEdges) {
			if (e.source.port == node)
				pending.push_back(e.destination.port);
		}
	}
	return false;
}

void ConnectionGraph::ForgetGoneNodes() {
	fEdges.erase(std::remove_if(fEdges.begin(), fEdges.end(),
	                            [](const edge& e) {
		                            return port_count(e.source.port) < 0 ||
		                                   port_count(e.destination.port) < 0;
	                            }),
	             fEdges.end());
}
