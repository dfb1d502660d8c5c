// An ordered list of untyped pointers. Not thread-safe: the owner keeps it
// to one thread.
#pragma once

#include "MediaKitExport.h"
#include "SupportDefs.h"

// An ordered list of untyped pointers; the list does not own what they point
// to.
class MEDIAKIT_EXPORT BList {
public:
	// The list grows its storage by `blockSize` items at a time.
	explicit BList(int32 blockSize = 20);
	// A list with the same items, in the same order.
	BList(const BList& other);
	~BList();
	// Takes the items of `other`, in its order.
	BList& operator=(const BList& other);

	// Appends the item. Returns false only when memory ran out.
	bool AddItem(void* item);
	// Inserts at `index` (0 .. CountItems()); false when out of range.
	bool AddItem(void* item, int32 index);
	// Removes the first occurrence of the item, keeping the order of the
	// others. Returns false when the item is not in the list.
	bool RemoveItem(void* item);
	// Removes and returns the item at `index`, or NULL when out of range.
	void* RemoveItem(int32 index);
	// Removes every item.
	void MakeEmpty();

	// The item at `index`, or NULL when out of range.
	void* ItemAt(int32 index) const;
	// The first item, or NULL when the list is empty.
	void* FirstItem() const;
	// The last item, or NULL when the list is empty.
	void* LastItem() const;
	// The index of the first occurrence of `item`, or -1.
	int32 IndexOf(void* item) const;
	// Whether `item` is in the list.
	bool HasItem(void* item) const;
	// The number of items.
	int32 CountItems() const;
	// Whether the list has no items.
	bool IsEmpty() const;

private:
	bool Resize(int32 count);

	void** fItems;
	int32 fCount;
	int32 fCapacity;
	int32 fBlockSize;
};
