// The end-of-test check of the media server's counts. The test's thread.
#include "ServerCounts.h"

#include <gtest/gtest.h>

#include "TestSupport.h"

// Polls the counts until all six equal the baseline, then compares the last sample field by field.
void expect_counts_back(const std::function<media_server::counts()>& now,
                        const media_server::counts& baseline) {
	media_server::counts last{};
	EXPECT_TRUE(wait_until([&] {
		last = now();
		return last.nodes == baseline.nodes && last.ports == baseline.ports &&
		       last.connections == baseline.connections &&
		       last.clients == baseline.clients &&
		       last.groups == baseline.groups &&
		       last.held_buffers == baseline.held_buffers;
	}));
	// last is the sample the wait ended on, so after a timeout these lines show which counts
	// differ, and their values, without calling now() again.
	EXPECT_EQ(last.nodes, baseline.nodes);
	EXPECT_EQ(last.ports, baseline.ports);
	EXPECT_EQ(last.connections, baseline.connections);
	EXPECT_EQ(last.clients, baseline.clients);
	EXPECT_EQ(last.groups, baseline.groups);
	EXPECT_EQ(last.held_buffers, baseline.held_buffers);
}
