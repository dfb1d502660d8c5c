// Loading the Velmor add-on through the kit (load_add_on, make_media_addon)
// and making registered nodes of its flavor. Main thread.
#pragma once

#include <string>

#include "MediaAddOn.h"
#include "MediaNode.h"

// Where the add-on is when --addon is not given: the first of
// - each folder named in VELMOR_ADDON_PATH (colon-separated; empty entries
//   are skipped, so that none of them means the working folder),
// - the installed add-on folder, relative to velmor-run's own folder
//   (bin/../lib/velmor/add-ons),
// - the build tree: build/addon/ beside build/host/, where velmor-run is
//   built, or else velmor-run's own folder,
// that holds the add-on. Empty, with the places looked at in `*searched`,
// when none does. The system's library path is never searched.
std::string default_add_on_path(std::string* searched);

class LoadedAddOn {
public:
	LoadedAddOn() = default;
	// Deletes the add-on, then unloads its image.
	~LoadedAddOn();

	// Loads the library at `path`, makes its add-on and finds its first
	// flavor. Returns kExitOK, kExitFile when the file is missing or cannot
	// be read, or kExitFailure when it is not a media add-on; the reason is
	// then in `*error`.
	int Load(const std::string& path, std::string* error);

	const std::string& Path() const { return fPath; }
	image_id Image() const { return fImage; }
	BMediaAddOn* AddOn() const { return fAddOn; }
	const flavor_info* Flavor() const { return fFlavor; }

	// Makes a node of the flavor and registers it with the roster. NULL,
	// with the reason in `*error`, when either fails.
	BMediaNode* MakeNode(std::string* error);

private:
	LoadedAddOn(const LoadedAddOn&) = delete;
	LoadedAddOn& operator=(const LoadedAddOn&) = delete;

	std::string fPath;
	image_id fImage = -1;
	BMediaAddOn* fAddOn = NULL;
	const flavor_info* fFlavor = NULL;
};
