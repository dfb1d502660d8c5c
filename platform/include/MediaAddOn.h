// Add-ons: libraries that describe flavors of node and make nodes of them.
// The host calls an add-on from one thread at a time.
#pragma once

#include "MediaDefs.h"
#include "MediaKitExport.h"
#include "image.h"

class BMediaNode;
class BMessage;
class BMimeType;
struct entry_ref;
struct media_file_format;

enum {
	B_FLAVOR_IS_GLOBAL = 0x100000,
	B_FLAVOR_IS_LOCAL = 0x200000,
};

struct flavor_info {
	const char* name;
	const char* info;
	uint64 kinds;
	uint32 flavor_flags;
	int32 internal_id;
	int32 possible_count;

	int32 in_format_count;
	uint32 in_format_flags;
	const media_format* in_formats;

	int32 out_format_count;
	uint32 out_format_flags;
	const media_format* out_formats;

	uint32 _reserved_[16];
};

class MEDIAKIT_EXPORT BMediaAddOn {
public:
	explicit BMediaAddOn(image_id image);
	virtual ~BMediaAddOn();

	// The base answers B_OK.
	virtual status_t InitCheck(const char** outFailureText);
	// The base answers 0.
	virtual int32 CountFlavors();
	// The base answers B_ERROR.
	virtual status_t GetFlavorAt(int32 n, const flavor_info** outInfo);
	virtual BMediaNode* InstantiateNodeFor(const flavor_info* info,
	                                       BMessage* config,
	                                       status_t* outError) = 0;
	// The base answers B_ERROR.
	virtual status_t GetConfigurationFor(BMediaNode* node,
	                                     BMessage* intoMessage);
	// The base answers false.
	virtual bool WantsAutoStart();
	// The base answers B_ERROR.
	virtual status_t AutoStart(int32 index, BMediaNode** outNode,
	                           int32* outInternalID, bool* outHasMore);
	// These four answer B_ERROR in the base.
	virtual status_t SniffRef(const entry_ref& file, BMimeType* ioMimeType,
	                          float* outQuality, int32* outInternalID);
	virtual status_t SniffType(const BMimeType& type, float* outQuality,
	                           int32* outInternalID);
	virtual status_t GetFileFormatList(
	    int32 flavorID, media_file_format* outWritableFormats,
	    int32 writableFormatsCount, int32* outWritableFormatsTotalCount,
	    media_file_format* outReadableFormats, int32 readableFormatsCount,
	    int32* outReadableFormatsTotalCount, void* _reserved_);
	virtual status_t SniffTypeKind(const BMimeType& type, uint64 kinds,
	                               float* outQuality, int32* outInternalID,
	                               void* _reserved_);

	image_id ImageID();
	media_addon_id AddonID();

private:
	image_id fImage;
	media_addon_id fAddonID;
};

// The entry point every add-on exports, unmangled, as "make_media_addon".
extern "C" {
typedef BMediaAddOn* (*make_media_addon_func)(image_id image);
}
