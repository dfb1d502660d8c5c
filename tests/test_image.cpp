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
