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

// Flavor flags: whether nodes of a flavor may live in any program or only in
// the one that loaded the add-on.
enum {
	B_FLAVOR_IS_GLOBAL = 0x100000,
	B_FLAVOR_IS_LOCAL = 0x200000,
};

// What an add-on tells of one flavor of node it makes. The add-on owns the
// strings and formats, which stay valid as long as the add-on does.
struct flavor_info {
	// The flavor's name.
	const char* name;
	// A description of the flavor.
	const char* info;
	// The node_kind bits of its nodes (B_BUFFER_PRODUCER and so on).
	uint64 kinds;
	// B_FLAVOR_IS_GLOBAL or B_FLAVOR_IS_LOCAL.
	uint32 flavor_flags;
	// The add-on's own id of the flavor, given back to it in AddOn().
	int32 internal_id;
	// How many nodes of the flavor may exist at once.
	int32 possible_count;

	// The number of formats in `in_formats`.
	int32 in_format_count;
	// Flags of the input formats; none are defined.
	uint32 in_format_flags;
	// The formats the flavor's inputs take.
	const media_format* in_formats;

	// The number of formats in `out_formats`.
	int32 out_format_count;
	// Flags of the output formats; none are defined.
	uint32 out_format_flags;
	// The formats the flavor's outputs give.
	const media_format* out_formats;

	// Kept for later use.
	uint32 _reserved_[16];
};

// The base of an add-on's object: it tells the flavors of node the add-on
// makes, and makes nodes of them. make_media_addon creates it; the host deletes
// it after the add-on's last node, before it unloads the image.
class MEDIAKIT_EXPORT BMediaAddOn {
public:
	// An add-on of the image `image`, the id make_media_addon was given.
	explicit BMediaAddOn(image_id image);
	// Called by the host before it unloads the image.
	virtual ~BMediaAddOn();

	// The base answers B_OK.
	virtual status_t InitCheck(const char** outFailureText);
	// The base answers 0.
	virtual int32 CountFlavors();
	// The base answers B_ERROR.
	virtual status_t GetFlavorAt(int32 n, const flavor_info** outInfo);
	// Makes a node of the flavor `info`, with the saved configuration `config`.
	// Returns it, made with new and not yet registered, or NULL with the reason
	// in `*outError`.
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
	// How well a flavor reads `file`; the kit has no files to sniff, and the
	// base answers B_ERROR.
	virtual status_t SniffRef(const entry_ref& file, BMimeType* ioMimeType,
	                          float* outQuality, int32* outInternalID);
	// How well a flavor reads files of the type `type`; the base answers
	// B_ERROR.
	virtual status_t SniffType(const BMimeType& type, float* outQuality,
	                           int32* outInternalID);
	// The file formats a flavor writes and reads; the base answers B_ERROR.
	virtual status_t GetFileFormatList(
	    int32 flavorID, media_file_format* outWritableFormats,
	    int32 writableFormatsCount, int32* outWritableFormatsTotalCount,
	    media_file_format* outReadableFormats, int32 readableFormatsCount,
	    int32* outReadableFormatsTotalCount, void* _reserved_);
	// SniffType for nodes of the given kinds; the base answers B_ERROR.
	virtual status_t SniffTypeKind(const BMimeType& type, uint64 kinds,
	                               float* outQuality, int32* outInternalID,
	                               void* _reserved_);

	// The image the add-on came from.
	image_id ImageID();
	// The add-on's id: its image id.
	media_addon_id AddonID();

private:
	image_id fImage;
	media_addon_id fAddonID;
};

// The entry point every add-on exports, unmangled, as "make_media_addon".
extern "C" {
typedef BMediaAddOn* (*make_media_addon_func)(image_id image);
}
