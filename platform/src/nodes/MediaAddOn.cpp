// BMediaAddOn: the base answers of an add-on. The host calls an add-on from
// one thread at a time.

#include "MediaAddOn.h"

// The image id doubles as the add-on id, so ImageID and AddonID start out with the same number.
BMediaAddOn::BMediaAddOn(image_id image) : fImage(image), fAddonID(image) {}

BMediaAddOn::~BMediaAddOn() {}

// The base has nothing that can fail. A caller that passes no text pointer is fine; otherwise it
// gets a string literal, which it must not free.
status_t BMediaAddOn::InitCheck(const char** outFailureText) {
	if (outFailureText != nullptr)
		*outFailureText = "";
	return B_OK;
}

int32 BMediaAddOn::CountFlavors() {
	return 0;
}

// Agrees with CountFlavors: with no flavors, every index is refused and the out pointer stays
// unwritten.
status_t BMediaAddOn::GetFlavorAt(int32, const flavor_info**) {
	return B_ERROR;
}

status_t BMediaAddOn::GetConfigurationFor(BMediaNode*, BMessage*) {
	return B_ERROR;
}

bool BMediaAddOn::WantsAutoStart() {
	return false;
}

status_t BMediaAddOn::AutoStart(int32, BMediaNode**, int32*, bool*) {
	return B_ERROR;
}

// As in the other refusals here, the outputs are left untouched, so callers may read them only
// after B_OK.
status_t BMediaAddOn::SniffRef(const entry_ref&, BMimeType*, float*, int32*) {
	return B_ERROR;
}

status_t BMediaAddOn::SniffType(const BMimeType&, float*, int32*) {
	return B_ERROR;
}

status_t BMediaAddOn::GetFileFormatList(int32, media_file_format*, int32,
                                        int32*, media_file_format*, int32,
                                        int32*, void*) {
	return B_ERROR;
}

status_t BMediaAddOn::SniffTypeKind(const BMimeType&, uint64, float*, int32*,
                                    void*) {
	return B_ERROR;
}

image_id BMediaAddOn::ImageID() {
	return fImage;
}

media_addon_id BMediaAddOn::AddonID() {
	return fAddonID;
}
