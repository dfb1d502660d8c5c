// Loading the add-on and making its nodes; see AddOnLoader.h. Main thread.
#include "AddOnLoader.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <unistd.h>
#include <vector>

#include "MediaRoster.h"
#include "Message.h"
#include "Options.h"
#include "VelmorVersion.h"
#include "image.h"

#ifndef VELMOR_ADDON_NAME
#define VELMOR_ADDON_NAME "libvelmor.so"
#endif

// Candidates are gathered in order of preference and tried afterwards, so an entry of the variable
// wins over the folders derived from the executable.
std::string default_add_on_path(std::string* searched) {
	std::error_code error;
	std::filesystem::path self =
	    std::filesystem::read_symlink("/proc/self/exe", error);
	std::filesystem::path folder =
	    error ? std::filesystem::path(".") : self.parent_path();

	std::vector<std::filesystem::path> candidates;
	if (const char* path = getenv("VELMOR_ADDON_PATH")) {
		std::string entries = path;
		size_t start = 0;
		// Running while start equals the size still ends, because start moves past each separator.
		// With "a::b" the passes take [0,1), the empty [2,2), which is skipped, and [3,4); start
		// is then 5, beyond the size of 4.
		while (start <= entries.size()) {
			size_t end = entries.find(':', start);
			if (end == std::string::npos)
				end = entries.size();
			if (end > start) {
				candidates.push_back(
				    std::filesystem::path(entries.substr(start, end - start)) /
				    VELMOR_ADDON_NAME);
			}
			start = end + 1;
		}
	}
	candidates.push_back(folder / VELMOR_BIN_TO_ADDONDIR / VELMOR_ADDON_NAME);
	candidates.push_back(folder / ".." / "addon" / VELMOR_ADDON_NAME);
	candidates.push_back(folder / VELMOR_ADDON_NAME);

	searched->clear();
	for (const std::filesystem::path& candidate : candidates) {
		std::filesystem::path clean = candidate.lexically_normal();
		// A relative entry of VELMOR_ADDON_PATH names a file below the
		// working folder; give it a slash so that it is never taken for a
		// bare library name.
		if (clean.is_relative())
			clean = std::filesystem::path(".") / clean;
		// Only existence is tested here. A file that exists but cannot be read still ends the
		// search, and Load then reports it as kExitFile instead of a later candidate being used
		// quietly.
		if (access(clean.c_str(), F_OK) == 0)
			return clean.string();
		if (!searched->empty())
			*searched += ", ";
		*searched += clean.string();
	}
	return std::string();
}

LoadedAddOn::~LoadedAddOn() {
	// The add-on's destructor is code inside the image, so unloading first would leave this call
	// jumping into unmapped memory.
	delete fAddOn;
	if (fImage > 0)
		unload_add_on(fImage);
}

// Failures after the image is loaded return without undoing anything: fImage and fAddOn stay set,
// and the destructor cleans up whatever stage was reached.
int LoadedAddOn::Load(const std::string& path, std::string* error) {
	fPath = path;
	if (access(path.c_str(), R_OK) != 0) {
		*error = "cannot read the add-on " + path + ": " + strerror(errno);
		return kExitFile;
	}
	fImage = load_add_on(path.c_str());
	if (fImage < 0) {
		*error = "cannot load the add-on " + path +
		         ": not a loadable shared library";
		return kExitFailure;
	}
	void* entry = NULL;
	status_t status = get_image_symbol(fImage, "make_media_addon",
	                                   B_SYMBOL_TYPE_TEXT, &entry);
	if (status != B_OK) {
		*error = path + " is not a media add-on: no make_media_addon (" +
		         strerror_kit(status) + ")";
		return kExitFailure;
	}
	fAddOn = reinterpret_cast<make_media_addon_func>(entry)(fImage);
	if (fAddOn == NULL) {
		*error = path + ": make_media_addon made no add-on";
		return kExitFailure;
	}
	const char* failure = NULL;
	status = fAddOn->InitCheck(&failure);
	if (status != B_OK) {
		*error = path + ": the add-on failed to start: " +
		         (failure != NULL && failure[0] != '\0' ? failure
		                                                : strerror_kit(status));
		return kExitFailure;
	}
	if (fAddOn->CountFlavors() < 1 ||
	    fAddOn->GetFlavorAt(0, &fFlavor) != B_OK || fFlavor == NULL) {
		*error = path + ": the add-on offers no flavor of node";
		// The call may have written the pointer before failing, so it is cleared to keep Flavor()
		// from handing it out.
		fFlavor = NULL;
		return kExitFailure;
	}
	return kExitOK;
}

// Load must have returned kExitOK first, since fAddOn and fFlavor are used here without a check.
BMediaNode* LoadedAddOn::MakeNode(std::string* error) {
	BMessage configuration;
	status_t status = B_OK;
	BMediaNode* node =
	    fAddOn->InstantiateNodeFor(fFlavor, &configuration, &status);
	// An add-on may return no node yet leave the status at B_OK; B_ERROR is then reported, so the
	// message never gives success as the reason.
	if (node == NULL) {
		*error = std::string("the add-on made no ") + fFlavor->name +
		         " node (" + strerror_kit(status != B_OK ? status : B_ERROR) +
		         ")";
		return NULL;
	}
	status = BMediaRoster::Roster()->RegisterNode(node);
	if (status != B_OK) {
		*error = std::string("cannot register the ") + fFlavor->name +
		         " node: " + strerror_kit(status);
		// The caller gets NULL and could not free the node, so its reference is given up here.
		node->Release();
		return NULL;
	}
	return node;
}
