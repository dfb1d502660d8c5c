// BList: order kept through growth, insertion and removal; out-of-range
// indices answered with NULL or false. Runs on the test's main thread.

#include <gtest/gtest.h>

#include <cstdint>

#include "List.h"

namespace {

// Small integers are cast to pointers to serve as items, so contents can be compared by value; the
// tests never dereference them. Each test builds its own lists, changes them, then checks counts,
// positions and lookups against an expected sequence. item(0) is a null pointer, so a null from
// ItemAt can also be a stored item.
void* item(intptr_t n) {
	return reinterpret_cast<void*>(n);
}

TEST(List, ItemsKeepTheirOrderAsTheListGrowsAndShrinks) {
	BList list(2);
	for (intptr_t i = 1; i <= 100; i++)
		ASSERT_TRUE(list.AddItem(item(i)));
	EXPECT_EQ(list.CountItems(), 100);
	EXPECT_TRUE(list.RemoveItem(item(50)));
	// The cast selects removal by index, which returns the removed pointer; a literal 0 could also
	// be read as a null item.
	EXPECT_EQ(list.RemoveItem(int32(0)), item(1));
	EXPECT_FALSE(list.RemoveItem(item(50)));

	EXPECT_EQ(list.CountItems(), 98);
	intptr_t expected = 2;
	for (int32 i = 0; i < list.CountItems(); i++, expected++) {
		// Items 1 and 50 are gone, so index 47 holds 49 and index 48 holds 51.
		if (expected == 50)
			expected++;
		ASSERT_EQ(list.ItemAt(i), item(expected));
	}
	EXPECT_EQ(list.FirstItem(), item(2));
	EXPECT_EQ(list.LastItem(), item(100));
	EXPECT_EQ(list.IndexOf(item(51)), 48);
	EXPECT_TRUE(list.HasItem(item(51)));
	EXPECT_FALSE(list.HasItem(item(1)));
}

TEST(List, IndicesOutOfRangeGiveNullOrFalse) {
	BList list;
	EXPECT_EQ(list.ItemAt(0), nullptr);
	EXPECT_EQ(list.FirstItem(), nullptr);
	EXPECT_EQ(list.LastItem(), nullptr);
	EXPECT_EQ(list.RemoveItem(int32(0)), nullptr);
	EXPECT_FALSE(list.AddItem(item(1), 1));
	EXPECT_FALSE(list.AddItem(item(1), -1));

	ASSERT_TRUE(list.AddItem(item(1)));
	EXPECT_EQ(list.ItemAt(-1), nullptr);
	EXPECT_EQ(list.ItemAt(1), nullptr);
	EXPECT_EQ(list.IndexOf(item(2)), -1);
}

TEST(List, InsertingPutsTheItemAtItsIndex) {
	BList list;
	list.AddItem(item(1));
	list.AddItem(item(3));
	ASSERT_TRUE(list.AddItem(item(2), 1));
	ASSERT_TRUE(list.AddItem(item(0), 0));
	// Index 4 equals the count here, so this insertion appends.
	ASSERT_TRUE(list.AddItem(item(4), 4));
	for (int32 i = 0; i < 5; i++)
		EXPECT_EQ(list.ItemAt(i), item(i));
}

TEST(List, ACopyHasTheSameItemsAndIsIndependent) {
	BList list(3);
	for (intptr_t i = 0; i < 10; i++)
		list.AddItem(item(i));
	BList copy(list);
	BList assigned;
	assigned.AddItem(item(99));
	assigned = list;
	list.MakeEmpty();
	EXPECT_TRUE(list.IsEmpty());
	for (const BList* other : {&copy, &assigned}) {
		ASSERT_EQ(other->CountItems(), 10);
		for (int32 i = 0; i < 10; i++)
			EXPECT_EQ(other->ItemAt(i), item(i));
	}
}

} // namespace
