// The roster's record of the connections it made, by the control ports of
// the nodes at either end: enough to refuse a connection that would close a
// loop, along which one buffer would circulate without end. Connections
// whose nodes have gone (their ports deleted) are forgotten as they are
// found. Any thread; one lock inside.
#pragma once

#include <mutex>
#include <vector>

#include "MediaDefs.h"

class ConnectionGraph {
public:
	// Records the connection from -> to unless it would close a loop: when
	// both ends are the same node, or `to` already leads to `from` through
	// recorded connections. True when it was recorded. The check and the
	// record are one step, so that two callers cannot close a loop between
	// them.
	bool Reserve(const media_source& from, const media_destination& to);
	// Forgets one recorded connection from -> to, if there is one.
	void Remove(const media_source& from, const media_destination& to);

private:
	struct edge {
		media_source source;
		media_destination destination;
	};

	bool Reaches(port_id start, port_id goal) const;
	void ForgetGoneNodes();

	std::mutex fLock;
	std::vector<edge> fEdges;
};
