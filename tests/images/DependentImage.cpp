// A library without an add-on entry point of its own, linked to one that has
// one: looking the entry point up in it must not find the other's.
extern "C" {

int entry_image_value();

__attribute__((visibility("default"))) int dependent_image_value() {
	return entry_image_value() + 1;
}

} // extern "C"
