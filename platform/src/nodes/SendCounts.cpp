// The per-destination send counts of a producer; see SendCounts.h. Any
// thread.
#include "nodes/SendCounts.h"

namespace {

uint64 key_of(const media_destination& destination) {
	return (uint64(uint32(destination.port)) << 32) | uint32(destination.id);
}

} // namespace

void send_counts::Count(const media_destination& destination, bool sent) {
	const uint64 key = key_of(destination);
	const int start = hint.load(std::memory_order_relaxed);
	int freeSlot = -1;
	for (int step = 0; step < kSlots; step++) {
		const int at = (start + step) % kSlots;
		const uint64 held = slots[at].key.load(std::memory_order_relaxed);
		if (held == key) {
			// A load and a store, not a locked add: a producer sends from
			// one thread at a time, and this is on every buffer's path.
			std::atomic<int64>& counter =
			    sent ? slots[at].sent : slots[at].refused;
			counter.store(counter.load(std::memory_order_relaxed) + 1,
			              std::memory_order_relaxed);
			if (at != start)
				hint.store(at, std::memory_order_relaxed);
			return;
		}
		if (held == 0 && freeSlot < 0)
			freeSlot = at;
	}
	int at = freeSlot >= 0 ? freeSlot : int(key % kSlots);
	uint64 expected = freeSlot >= 0 ? 0 : slots[at].key.load();
	if (!slots[at].key.compare_exchange_strong(expected, key))
		return; // another thread took it meanwhile; this send goes uncounted
	slots[at].sent.store(sent ? 1 : 0, std::memory_order_relaxed);
	slots[at].refused.store(sent ? 0 : 1, std::memory_order_relaxed);
}

void send_counts::Forget(const media_destination& destination) {
	const uint64 key = key_of(destination);
	for (slot& each : slots) {
		uint64 expected = key;
		if (each.key.compare_exchange_strong(expected, 0)) {
			each.sent.store(0, std::memory_order_relaxed);
			each.refused.store(0, std::memory_order_relaxed);
		}
	}
}
