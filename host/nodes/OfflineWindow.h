// How many buffers an offline source keeps in flight: the host's sources
// follow it, and the benchmark's source does the same so that its figures
// stand for theirs. Any thread; constants only.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

// As many buffers as fill kOfflineAheadBytes, at least 2 and at most
// kOfflineMostAhead: half a control port, so that the buffers in flight and
// the requests that come back for them leave either port room for its other
// messages.
constexpr int32_t kOfflineMostAhead = 32;
constexpr size_t kOfflineAheadBytes = size_t(1) << 20;

// Buffers of `bufferSize` bytes sent when an offline stream starts; each
// request then sends one more.
constexpr int32_t offline_buffers_ahead(size_t bufferSize) {
	return static_cast<int32_t>(
	    std::clamp<size_t>(kOfflineAheadBytes / std::max<size_t>(bufferSize, 1),
	                       2, kOfflineMostAhead));
}

// The buffers the source's group needs for that: those in flight, the one
// made ahead while it waits for a request, and the one being made.
constexpr int32_t offline_source_buffers(size_t bufferSize) {
	return offline_buffers_ahead(bufferSize) + 2;
}
