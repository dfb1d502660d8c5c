// Add-on images: shared libraries opened through the dynamic loader, known
// by an image id. Any thread.

#include "image.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>

#include <dlfcn.h>
#include <link.h>

namespace {

struct image_table {
	std::mutex lock;
	std::unordered_map<image_id, void*> images;
	image_id next_id = 1;
};

// Never destroyed: add-ons may be unloaded while the process exits.
image_table& images() {
	static image_table* sTable = new image_table;
	return *sTable;
}

void* find_image(image_id image) {
	image_table& table = images();
	std::lock_guard<std::mutex> guard(table.lock);
	auto found = table.images.find(image);
	return found == table.images.end() ? nullptr : found->second;
}

// Whether `symbol`, found through `handle`, is defined in that very object:
// dlsym also finds symbols in the libraries the object depends on, and an
// add-on's entry point must be its own.
bool defined_in_image(void* handle, void* symbol) {
	struct link_map* image = nullptr;
	if (dlinfo(handle, RTLD_DI_LINKMAP, &image) != 0 || image == nullptr)
		return false;
	Dl_info info;
	struct link_map* definer = nullptr;
	if (dladdr1(symbol, &info, reinterpret_cast<void**>(&definer),
	            RTLD_DL_LINKMAP) == 0)
		return false;
	return definer == image;
}

} // namespace

image_id load_add_on(const char* path) {
	if (path == nullptr || path[0] == '\0')
		return B_BAD_VALUE;

	// A bare name is a file in the working directory: the loader must not
	// pick up some other library of that name along its search path.
	std::string file = path;
	if (file.find('/') == std::string::npos)
		file = "./" + file;

	void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (handle == nullptr) {
		const char* reason = dlerror();
		fprintf(stderr, "load_add_on: %s\n",
		        reason != nullptr ? reason : file.c_str());
		return B_ERROR;
	}

	image_table& table = images();
	std::lock_guard<std::mutex> guard(table.lock);
	image_id id = table.next_id++;
	table.images.emplace(id, handle);
	return id;
}

status_t unload_add_on(image_id image) {
	void* handle = nullptr;
	{
		image_table& table = images();
		std::lock_guard<std::mutex> guard(table.lock);
		auto found = table.images.find(image);
		if (found == table.images.end())
			return B_BAD_IMAGE_ID;
		handle = found->second;
		table.images.erase(found);
	}
	// Outside the lock: the library's destructors may load or unload
	// add-ons themselves.
	if (dlclose(handle) != 0) {
		const char* reason = dlerror();
		fprintf(stderr, "unload_add_on: %s\n",
		        reason != nullptr ? reason : "dlclose failed");
		return B_ERROR;
	}
	return B_OK;
}

status_t get_image_symbol(image_id image, const char* name, int32,
                          void** location) {
	void* handle = find_image(image);
	if (handle == nullptr)
		return B_BAD_IMAGE_ID;
	if (name == nullptr || location == nullptr)
		return B_BAD_VALUE;

	void* symbol = dlsym(handle, name);
	if (symbol == nullptr || !defined_in_image(handle, symbol))
		return B_MISSING_SYMBOL;
	*location = symbol;
	return B_OK;
}
