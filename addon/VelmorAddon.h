// The velmor add-on: describes the one flavor of node that the library
// offers and makes Velmor nodes of it. The host calls it from one thread at
// a time.
#pragma once

#include "MediaAddOn.h"

class VelmorAddon : public BMediaAddOn {
public:
	explicit VelmorAddon(image_id image);
	~VelmorAddon() override;

	// The host's thread; none of these block.

	// Always B_OK; the failure text is not written.
	status_t InitCheck(const char** outFailureText) override;
	// Always 1.
	int32 CountFlavors() override;
	// B_OK for 0, with `*outInfo` pointing at a description that lives as
	// long as the add-on; B_ERROR for any other n, with nothing written.
	status_t GetFlavorAt(int32 n, const flavor_info** outInfo) override;
	// A new Velmor node whose add-on is this one, with B_OK through
	// `outError`; NULL and B_NO_MEMORY when no node could be made (or the
	// kit's error when it had no control port for it).
	BMediaNode* InstantiateNodeFor(const flavor_info* info, BMessage* config,
	                               status_t* outError) override;
	// Always B_ERROR: nodes keep no configuration.
	status_t GetConfigurationFor(BMediaNode* node,
	                             BMessage* intoMessage) override;
	// Always false.
	bool WantsAutoStart() override;
	// Always B_OK, with nothing written: the add-on starts no node itself.
	status_t AutoStart(int32 index, BMediaNode** outNode, int32* outInternalID,
	                   bool* outHasMore) override;
};
