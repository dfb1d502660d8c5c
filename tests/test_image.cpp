// Loading add-on images: error codes, finding symbols by name, and that a
// bare file name is looked for in the working directory only, never along
// the loader's search path. Runs on the test's main thread.

#include <gtest/gtest.h>

#include <string>

#include <unistd.h>

#include "image.h"

namespace {

TEST(Image, LoadAddOnRefusesPathsItCannotLoad) {
	EXPECT_EQ(load_add_on(nullptr), B_BAD_VALUE);
	EXPECT_EQ(load_add_on(""), B_BAD_VALUE);

	// Both exist on the loader's search path, and neither is in the working
	// directory: a bare name must not find them.
	for (const char* path : {"libc.so.6", "libm.so.6", "/no/such/addon.so"}) {
		SCOPED_TRACE(path);
		testing::internal::CaptureStderr();
		EXPECT_EQ(load_add_on(path), B_ERROR);
		std::string reason = testing::internal::GetCapturedStderr();
		EXPECT_EQ(reason.rfind("load_add_on: ", 0), 0u) << reason;
	}
}

TEST(Image, ALoadedImageGivesItsSymbolsByNameUntilUnloaded) {
	image_id image = load_add_on(VELMOR_ADDON_PATH);
	ASSERT_GT(image, 0);
	void* entry = nullptr;
	EXPECT_EQ(
	    get_image_symbol(image, "make_media_addon", B_SYMBOL_TYPE_TEXT, &entry),
	    B_OK);
	EXPECT_NE(entry, nullptr);

	void* location = nullptr;
	EXPECT_EQ(
	    get_image_symbol(image, "no_such_symbol", B_SYMBOL_TYPE_ANY, &location),
	    B_MISSING_SYMBOL);
	EXPECT_EQ(get_image_symbol(image, nullptr, B_SYMBOL_TYPE_ANY, &location),
	          B_BAD_VALUE);
	EXPECT_EQ(
	    get_image_symbol(image, "make_media_addon", B_SYMBOL_TYPE_ANY, nullptr),
	    B_BAD_VALUE);
	EXPECT_EQ(get_image_symbol(image + 1000, "make_media_addon",
	                           B_SYMBOL_TYPE_ANY, &location),
	          B_BAD_IMAGE_ID);

	EXPECT_EQ(unload_add_on(image), B_OK);
	EXPECT_EQ(unload_add_on(image), B_BAD_IMAGE_ID);
	EXPECT_EQ(get_image_symbol(image, "make_media_addon", B_SYMBOL_TYPE_ANY,
	                           &location),
	          B_BAD_IMAGE_ID);
	EXPECT_EQ(unload_add_on(0), B_BAD_IMAGE_ID);
}

struct symbol_case {
	const char* name;
	const char* library;
	const char* symbol;
	status_t status;
};

// dlsym alone would find a symbol in any library the image links to; an
// image gives only the symbols it defines itself.
TEST(Image, AnImageGivesOnlyTheSymbolsItDefinesItself) {
	const symbol_case kCases[] = {
	    {"the entry point of the library that defines it",
	     TEST_ENTRY_IMAGE_PATH, "make_media_addon", B_OK},
	    {"the entry point of a library it links to", TEST_DEPENDENT_IMAGE_PATH,
	     "make_media_addon", B_MISSING_SYMBOL},
	    {"another function of a library it links to", TEST_DEPENDENT_IMAGE_PATH,
	     "entry_image_value", B_MISSING_SYMBOL},
	    {"a function of its own", TEST_DEPENDENT_IMAGE_PATH,
	     "dependent_image_value", B_OK},
	    {"a function of the C library", TEST_DEPENDENT_IMAGE_PATH, "malloc",
	     B_MISSING_SYMBOL},
	};
	for (const symbol_case& c : kCases) {
		SCOPED_TRACE(c.name);
		image_id image = load_add_on(c.library);
		ASSERT_GT(image, 0);
		void* location = nullptr;
		EXPECT_EQ(
		    get_image_symbol(image, c.symbol, B_SYMBOL_TYPE_ANY, &location),
		    c.status);
		EXPECT_EQ(location != nullptr, c.status == B_OK);
		EXPECT_EQ(unload_add_on(image), B_OK);
	}
}

TEST(Image, ABareNameIsAFileInTheWorkingDirectory) {
	std::string path = VELMOR_ADDON_PATH;
	size_t slash = path.rfind('/');
	ASSERT_NE(slash, std::string::npos);
	char previous[4096];
	ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
	ASSERT_EQ(chdir(path.substr(0, slash).c_str()), 0);

	image_id image = load_add_on(path.substr(slash + 1).c_str());
	EXPECT_GT(image, 0);
	if (image > 0) {
		EXPECT_EQ(unload_add_on(image), B_OK);
	}
	ASSERT_EQ(chdir(previous), 0);
}

} // namespace
