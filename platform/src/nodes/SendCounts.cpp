// The per-destination send counts of a producer and its ended connections;
// see SendCounts.h. Any thread.
#include "nodes/SendCounts.h"

#include <algorithm>

namespace {

uint64 key_of(const media_destination& destination) {
	// The port fills the high 32 bits and the id the low 32. The uint32 casts keep a negative id
	// from sign-extending over the port: port 3 with id -1 gives 0x00000003FFFFFFFF.
	return (uint64(uint32(destination.port)) << 32) | uint32(destination.id);
}

// A load and a store, not a locked add: a producer sends from one thread at
// a time, and this is on every buffer's path.
void raise(std::atomic<int64>& counter, int64 by) {
	counter.store(counter.load(std::memory_order_relaxed) + by,
	              std::memory_order_relaxed);
}

} // namespace

void send_counts::NoteBuffer(bigtime_t startTime) {
	const int64 begun = rounds.load(std::memory_order_relaxed);
	// Buffers that share a start time are one round, so sending the same buffer to several
	// destinations advances rounds once. Until a round has begun, roundStart holds no buffer's
	// time and isn't compared.
	if (begun > 0 && roundStart.load(std::memory_order_relaxed) == startTime)
		return;
	roundStart.store(startTime, std::memory_order_relaxed);
	rounds.store(begun + 1, std::memory_order_relaxed);
}

send_counts::slot* send_counts::Find(uint64 key) {
	// The search begins at the slot found last and wraps round, so repeated sends to one
	// destination match on the first step.
	const int start = hint.load(std::memory_order_relaxed);
	for (int step = 0; step < kSlots; step++) {
		const int at = (start + step) % kSlots;
		if (slots[at].key.load(std::memory_order_relaxed) == key) {
			if (at != start)
				hint.store(at, std::memory_order_relaxed);
			return &slots[at];
		}
	}
	return nullptr;
}

send_counts::slot* send_counts::Claim(uint64 key) {
	int at = -1;
	for (int i = 0; i < kSlots; i++) {
		if (slots[i].key.load(std::memory_order_relaxed) == 0) {
			at = i;
			break;
		}
	}
	uint64 expected = 0;
	if (at < 0) {
		// With no slot free, the key picks one to take over, and its old counts are dropped
		// without an entry in fEnded.
		at = int(key % kSlots);
		expected = slots[at].key.load();
	}
	// The swap succeeds only if the slot still holds the key seen above; otherwise another thread
	// changed it and the caller gets null.
	if (!slots[at].key.compare_exchange_strong(expected, key))
		return nullptr;
	slot& each = slots[at];
	each.sent.store(0, std::memory_order_relaxed);
	each.refused.store(0, std::memory_order_relaxed);
	each.unsent.store(0, std::memory_order_relaxed);
	each.round.store(rounds.load(std::memory_order_relaxed),
	                 std::memory_order_relaxed);
	return &each;
}

void send_counts::Count(const media_destination& destination, bool sent) {
	const uint64 key = key_of(destination);
	slot* each = Find(key);
	const int64 round = rounds.load(std::memory_order_relaxed);
	if (each == nullptr) {
		// A destination sent to before it was begun misses nothing before
		// this send.
		each = Claim(key);
		if (each == nullptr)
			return; // another thread took it meanwhile; this send goes uncounted
		each->round.store(round > 0 ? round - 1 : 0,
		                  std::memory_order_relaxed);
	}
	const int64 last = each->round.load(std::memory_order_relaxed);
	// Only whole rounds between the last send and this one were missed: last 4 and round 7 add 2,
	// for rounds 5 and 6. A second send in the same round adds none.
	if (round > last + 1)
		raise(each->unsent, round - last - 1);
	if (round > last)
		each->round.store(round, std::memory_order_relaxed);
	raise(sent ? each->sent : each->refused, 1);
}

void send_counts::Begin(const media_destination& destination) {
	const uint64 key = key_of(destination);
	slot* each = Find(key);
	if (each == nullptr) {
		Claim(key);
		return;
	}
	// A destination begun again keeps its slot but counts afresh, with earlier rounds not held
	// against it.
	each->sent.store(0, std::memory_order_relaxed);
	each->refused.store(0, std::memory_order_relaxed);
	each->unsent.store(0, std::memory_order_relaxed);
	each->round.store(rounds.load(std::memory_order_relaxed),
	                  std::memory_order_relaxed);
}

media_send_count send_counts::CountOf(const slot& each) const {
	media_send_count count{};
	const uint64 key = each.key.load(std::memory_order_relaxed);
	count.destination.port = port_id(key >> 32);
	count.destination.id = int32(uint32(key));
	count.sent = each.sent.load(std::memory_order_relaxed);
	count.refused = each.refused.load(std::memory_order_relaxed);
	// The rounds since its last send went to others and not to it.
	const int64 behind = rounds.load(std::memory_order_relaxed) -
	                     each.round.load(std::memory_order_relaxed);
	// A refused send also moves the slot's round forward, so its round isn't counted again in the
	// other two terms. Refused 2, unsent 3 and 1 round behind make 6 skipped.
	count.skipped = count.refused +
	                each.unsent.load(std::memory_order_relaxed) +
	                std::max<int64>(behind, 0);
	return count;
}

void send_counts::End(const media_destination& destination, int32 why) {
	const uint64 key = key_of(destination);
	slot* each = Find(key);
	if (each == nullptr)
		return;
	media_ended_send ended{};
	// The counts are copied while the key is still in place, since a freed slot can be claimed and
	// zeroed by another thread.
	ended.counts = CountOf(*each);
	ended.why = why;
	{
		std::lock_guard<std::mutex> guard(fEndedLock);
		// The ring overwrites its oldest entry once kEndedKept are held, while fEndedCount keeps
		// growing and numbers the entries.
		fEnded[fEndedCount % kEndedKept] = ended;
		fEndedCount++;
	}
	uint64 expected = key;
	// The slot is freed only if it still belongs to this destination; one taken over meanwhile is
	// left alone.
	each->key.compare_exchange_strong(expected, 0);
}

void send_counts::CopyEnded(int64 after, media_ended_send* out, int32 max,
                            int32* outCount, int64* outNext) {
	std::lock_guard<std::mutex> guard(fEndedLock);
	// Entries already overwritten are passed over: with fEndedCount at kEndedKept + 3, an after of
	// 0 starts at 3.
	int64 next = std::max<int64>(after, fEndedCount - kEndedKept);
	next = std::max<int64>(next, 0);
	int32 copied = 0;
	// When max stops the copy early, next is the first entry not copied, so passing it back as
	// after resumes there.
	for (; next < fEndedCount && copied < max; next++)
		out[copied++] = fEnded[next % kEndedKept];
	*outCount = copied;
	*outNext = next;
}
