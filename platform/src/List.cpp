// BList: an ordered list of untyped pointers whose storage grows by a block
// of items at a time. Not thread-safe: its owner keeps it to one thread.

#include "List.h"

#include <cstdlib>
#include <cstring>

BList::BList(int32 blockSize)
    : fItems(nullptr), fCount(0), fCapacity(0),
      fBlockSize(blockSize > 0 ? blockSize : 1) {}

BList::BList(const BList& other)
    : fItems(nullptr), fCount(0), fCapacity(0), fBlockSize(other.fBlockSize) {
	*this = other;
}

BList::~BList() {
	free(fItems);
}

BList& BList::operator=(const BList& other) {
	if (this == &other)
		return *this;
	fBlockSize = other.fBlockSize;
	fCount = 0;
	if (Resize(other.fCount)) {
		if (other.fCount > 0)
			memcpy(fItems, other.fItems, other.fCount * sizeof(void*));
		fCount = other.fCount;
	}
	return *this;
}

bool BList::AddItem(void* item) {
	return AddItem(item, fCount);
}

bool BList::AddItem(void* item, int32 index) {
	if (index < 0 || index > fCount)
		return false;
	if (!Resize(fCount + 1))
		return false;
	memmove(fItems + index + 1, fItems + index,
	        (fCount - index) * sizeof(void*));
	fItems[index] = item;
	fCount++;
	return true;
}

bool BList::RemoveItem(void* item) {
	int32 index = IndexOf(item);
	if (index < 0)
		return false;
	RemoveItem(index);
	return true;
}

void* BList::RemoveItem(int32 index) {
	if (index < 0 || index >= fCount)
		return nullptr;
	void* item = fItems[index];
	memmove(fItems + index, fItems + index + 1,
	        (fCount - index - 1) * sizeof(void*));
	fCount--;
	return item;
}

void BList::MakeEmpty() {
	fCount = 0;
}

void* BList::ItemAt(int32 index) const {
	if (index < 0 || index >= fCount)
		return nullptr;
	return fItems[index];
}

void* BList::FirstItem() const {
	return ItemAt(0);
}

void* BList::LastItem() const {
	return ItemAt(fCount - 1);
}

int32 BList::IndexOf(void* item) const {
	for (int32 i = 0; i < fCount; i++) {
		if (fItems[i] == item)
			return i;
	}
	return -1;
}

bool BList::HasItem(void* item) const {
	return IndexOf(item) >= 0;
}

int32 BList::CountItems() const {
	return fCount;
}

bool BList::IsEmpty() const {
	return fCount == 0;
}

// Makes room for `count` items, growing the storage to the next multiple of
// the block size. The storage never shrinks, so that a list that keeps about
// the same size allocates nothing.
bool BList::Resize(int32 count) {
	if (count <= fCapacity)
		return true;
	int64 capacity =
	    (static_cast<int64>(count) + fBlockSize - 1) / fBlockSize * fBlockSize;
	if (capacity > INT32_MAX)
		return false;
	void** items = static_cast<void**>(
	    realloc(fItems, static_cast<size_t>(capacity) * sizeof(void*)));
	if (items == nullptr)
		return false;
	fItems = items;
	fCapacity = static_cast<int32>(capacity);
	return true;
}
