// Port ids, handed out alike by the media server and by a process that
// keeps its ports to itself. An id carries the index of its entry in its
// low bits (kPortIndexBits) and the entry's generation above them. The
// free indices wait in a ring, oldest first, so that an entry is used
// again only after every other free one, and an entry's generation goes up
// each time it is handed out, so that the id of a deleted port does not
// soon name a port again. Not locked: a caller on several threads keeps it
// under a lock of its own.
#pragma once

#include "wire/ServerProtocol.h"

class PortIDAllocator {
public:
	// Indices below `reserved` are never handed out.
	explicit PortIDAllocator(int32 reserved = 0)
	    : fFreeHead(reserved), fFreeCount(kMaxPorts - reserved),
	      fReserved(reserved) {
		for (int32 i = 0; i < kMaxPorts; i++)
			fFreeRing[i] = i;
	}

	// A fresh id; 0 when every index is in use.
	port_id Allocate() {
		if (fFreeCount == 0)
			return 0;
		const int32 index = fFreeRing[fFreeHead];
		fFreeHead = (fFreeHead + 1) % kMaxPorts;
		fFreeCount--;
		const int32 generation = fGeneration[index] % kMaxPortGeneration + 1;
		fGeneration[index] = generation;
		return (generation << kPortIndexBits) | index;
	}

	// Gives back the index of `id`, a live id that Allocate handed out, to
	// be handed out again after every other free one.
	void Free(port_id id) {
		fFreeRing[(fFreeHead + fFreeCount) % kMaxPorts] = id & kPortIndexMask;
		fFreeCount++;
	}

	// Whether every index is in use, and how many are.
	bool Full() const { return fFreeCount == 0; }
	int32 InUse() const { return kMaxPorts - fReserved - fFreeCount; }

private:
	int32 fGeneration[kMaxPorts] = {};
	int32 fFreeRing[kMaxPorts];
	int32 fFreeHead;
	int32 fFreeCount;
	const int32 fReserved;
};
