// A library that defines an add-on entry point of its own, for the image
// tests: it is never called, only looked up.
extern "C" {

__attribute__((visibility("default"))) void* make_media_addon(int) {
	return nullptr;
}

__attribute__((visibility("default"))) int entry_image_value() {
	return 1;
}

} // extern "C"
