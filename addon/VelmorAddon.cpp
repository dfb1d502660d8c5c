// The velmor add-on and the library's one exported entry, make_media_addon,
// by which the host finds the add-on after loading the library. The host
// calls all of it from one thread at a time.
#include "VelmorAddon.h"

#include <new>

#include "MediaDefs.h"
#include "Velmor.h"

namespace {

// The flavor description, made once and shared by every add-on object: the
// host keeps pointers into it for as long as the library is loaded.
struct flavor_data {
	media_format format;
	flavor_info info;

	flavor_data() {
		format.type = B_MEDIA_RAW_AUDIO;
		format.u.raw_audio = media_raw_audio_format::wildcard;

		info = flavor_info();
		info.name = "Velmor";
		info.info = "Velmor AddOn\n";
		info.kinds = B_BUFFER_PRODUCER | B_BUFFER_CONSUMER | B_CONTROLLABLE;
		info.flavor_flags = B_FLAVOR_IS_LOCAL;
		info.internal_id = 0;
		info.possible_count = 500;
		info.in_format_count = 1;
		info.in_format_flags = 0;
		info.in_formats = &format;
		info.out_format_count = 1;
		info.out_format_flags = 0;
		info.out_formats = &format;
	}
};

const flavor_info* velmor_flavor() {
	static const flavor_data data;
	return &data.info;
}

} // namespace

VelmorAddon::VelmorAddon(image_id image) : BMediaAddOn(image) {}

VelmorAddon::~VelmorAddon() {}

status_t VelmorAddon::InitCheck(const char** /*outFailureText*/) {
	return B_OK;
}

int32 VelmorAddon::CountFlavors() {
	return 1;
}

status_t VelmorAddon::GetFlavorAt(int32 n, const flavor_info** outInfo) {
	if (n != 0)
		return B_ERROR;
	if (outInfo == NULL)
		return B_BAD_VALUE;
	*outInfo = velmor_flavor();
	return B_OK;
}

BMediaNode* VelmorAddon::InstantiateNodeFor(const flavor_info* /*info*/,
                                            BMessage* /*config*/,
                                            status_t* outError) {
	status_t error = B_OK;
	Velmor* node = NULL;
	try {
		node = new Velmor(this);
	} catch (const std::bad_alloc&) {
		node = NULL;
	}
	if (node == NULL) {
		error = B_NO_MEMORY;
	} else if (node->ControlPort() <= 0) {
		// The kit had no port for it: a node nobody can reach.
		error = node->ControlPort() < 0 ? node->ControlPort() : B_ERROR;
	} else if (node->CountOutputs() == 0) {
		error = B_NO_MEMORY;
	}
	if (error != B_OK) {
		delete node;
		node = NULL;
	}
	if (outError != NULL)
		*outError = error;
	return node;
}

status_t VelmorAddon::GetConfigurationFor(BMediaNode* /*node*/,
                                          BMessage* /*into*/) {
	return B_ERROR;
}

bool VelmorAddon::WantsAutoStart() {
	return false;
}

status_t VelmorAddon::AutoStart(int32 /*index*/, BMediaNode** /*outNode*/,
                                int32* /*outInternalID*/,
                                bool* /*outHasMore*/) {
	return B_OK;
}

extern "C" __attribute__((visibility("default"))) BMediaAddOn*
make_media_addon(image_id image) {
	return new (std::nothrow) VelmorAddon(image);
}
