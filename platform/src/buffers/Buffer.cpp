// BBuffer: the accessors of one buffer of a group, and its way back to the
// group. Whoever holds the buffer calls these, on any thread.

#include "Buffer.h"

#include "buffers/BufferGroupCore.h"

void* BBuffer::Data() {
	return fData;
}

size_t BBuffer::Size() {
	return fSize;
}

size_t BBuffer::SizeUsed() {
	return fHeader.size_used;
}

void BBuffer::SetSizeUsed(size_t used) {
	size_t clamped = used < fSize ? used : fSize;
	if (clamped > UINT32_MAX)
		clamped = UINT32_MAX;
	fHeader.size_used = static_cast<uint32>(clamped);
}

uint32 BBuffer::Flags() {
	return fFlags;
}

media_buffer_id BBuffer::ID() {
	return fID;
}

media_type BBuffer::Type() {
	return fHeader.type;
}

media_header* BBuffer::Header() {
	return &fHeader;
}

void BBuffer::Recycle() {
	fCore->Recycle(this);
}
