// velmor-run --describe: loads the add-on through the kit, prints its
// flavor, makes and registers one node, lists the node's input and outputs
// through the roster, and releases everything again. Main thread.
#include <cinttypes>
#include <cstdio>
#include <string>

#include "Job.h"
#include "MediaRoster.h"
#include "Report.h"

namespace {

// Sizes both stack arrays in describe_add_on and caps how many inputs and outputs are listed.
constexpr int32 kMaxListed = 64;

// Bits missing from the table add no word, so the caller prints the raw hex value beside the
// words. Words follow table order: a node that both consumes and produces gives "producer,
// consumer".
std::string kind_words(uint64 kinds) {
	static const struct {
		uint64 kind;
		const char* word;
	} kKinds[] = {
	    {B_BUFFER_PRODUCER, "producer"},
	    {B_BUFFER_CONSUMER, "consumer"},
	    {B_TIME_SOURCE, "time source"},
	    {B_CONTROLLABLE, "controllable"},
	    {B_FILE_INTERFACE, "file interface"},
	    {B_ENTITY_INTERFACE, "entity interface"},
	    {B_PHYSICAL_INPUT, "physical input"},
	    {B_PHYSICAL_OUTPUT, "physical output"},
	    {B_SYSTEM_MIXER, "system mixer"},
	};
	std::string words;
	for (const auto& known : kKinds) {
		if ((kinds & known.kind) == 0)
			continue;
		if (!words.empty())
			words += ", ";
		words += known.word;
	}
	return words;
}

// Both flags give "global, local"; neither gives an empty string, printed as "()".
std::string flag_words(uint32 flags) {
	std::string words;
	if (flags & B_FLAVOR_IS_GLOBAL)
		words = "global";
	if (flags & B_FLAVOR_IS_LOCAL)
		words += words.empty() ? "local" : ", local";
	return words;
}

// The text without a trailing newline.
std::string one_line(const char* text) {
	// A NULL text becomes an empty line, since std::string must not be built from NULL.
	std::string line = text != NULL ? text : "";
	// Strips the whole run of line ends, so "text\r\n" loses both characters; newlines inside the
	// text stay.
	while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
		line.pop_back();
	return line;
}

// A flavor may carry a count with no array; nothing is printed then. Numbering starts at 1, while
// the array index starts at 0.
void print_formats(const char* what, int32 count, const media_format* formats) {
	for (int32 i = 0; i < count && formats != NULL; i++) {
		printf("  %s format %" PRId32 ": %s\n", what, i + 1,
		       format_description(formats[i]).c_str());
	}
}

} // namespace

// Returns kExitFile when no add-on is found, Load's own status when loading fails, and
// kExitFailure when the node cannot be made or its connections cannot be listed.
int describe_add_on(const job_options& options) {
	std::string path = options.addOnPath;
	if (path.empty()) {
		std::string searched;
		path = default_add_on_path(&searched);
		if (path.empty()) {
			fprintf(stderr,
			        "velmor-run: cannot find the add-on %s (looked for %s); "
			        "give --addon PATH\n",
			        VELMOR_ADDON_NAME, searched.c_str());
			return kExitFile;
		}
	}

	// Lives until the function returns, so the add-on object is still there when the node made
	// from it is released.
	LoadedAddOn addOn;
	std::string error;
	int status = addOn.Load(path, &error);
	if (status != kExitOK) {
		fprintf(stderr, "velmor-run: %s\n", error.c_str());
		return status;
	}
	const flavor_info* flavor = addOn.Flavor();
	printf("add-on: %s\n", addOn.Path().c_str());
	printf("flavor: %s\n", flavor->name != NULL ? flavor->name : "");
	printf("  info: %s\n", one_line(flavor->info).c_str());
	printf("  kinds: 0x%02" PRIX64 " (%s)\n", flavor->kinds,
	       kind_words(flavor->kinds).c_str());
	printf("  flags: 0x%" PRIX32 " (%s)\n", flavor->flavor_flags,
	       flag_words(flavor->flavor_flags).c_str());
	printf("  internal id: %" PRId32 "\n", flavor->internal_id);
	printf("  possible count: %" PRId32 "\n", flavor->possible_count);
	print_formats("input", flavor->in_format_count, flavor->in_formats);
	print_formats("output", flavor->out_format_count, flavor->out_formats);
	// Pushes the flavor out before the node is made: stdout may be buffered, and an error on
	// stderr would otherwise show up ahead of it.
	fflush(stdout);

	BMediaNode* node = addOn.MakeNode(&error);
	if (node == NULL) {
		fprintf(stderr, "velmor-run: %s\n", error.c_str());
		return kExitFailure;
	}
	// A copy of the node's handle, which the roster calls below take, the release included.
	media_node mediaNode = node->Node();
	BMediaRoster* roster = BMediaRoster::Roster();
	printf("node: %s (id %" PRId32 ")\n", node->Name(), mediaNode.node);

	media_input inputs[kMaxListed];
	media_output outputs[kMaxListed];
	int32 inputCount = 0;
	int32 outputCount = 0;
	status_t inputStatus =
	    roster->GetAllInputsFor(mediaNode, inputs, kMaxListed, &inputCount);
	status_t outputStatus =
	    roster->GetAllOutputsFor(mediaNode, outputs, kMaxListed, &outputCount);
	// The count comes from the roster, so it is clamped to the array size. It started at 0, so a
	// failed call that leaves it alone lists nothing.
	for (int32 i = 0; i < std::min(inputCount, kMaxListed); i++) {
		printf("  input: %s (%s, %s)\n", inputs[i].name,
		       inputs[i].source == media_source::null ? "free" : "connected",
		       format_description(inputs[i].format).c_str());
	}
	for (int32 i = 0; i < std::min(outputCount, kMaxListed); i++) {
		printf("  output: %s (%s, %s)\n", outputs[i].name,
		       outputs[i].destination == media_destination::null ? "free"
		                                                         : "connected",
		       format_description(outputs[i].format).c_str());
	}
	fflush(stdout);
	// Released before the statuses are looked at, so success and failure share one release. `node`
	// must not be used from here on.
	roster->ReleaseNode(mediaNode);

	// With both calls failed, the message names the inputs and their error.
	if (inputStatus != B_OK || outputStatus != B_OK) {
		fprintf(stderr, "velmor-run: cannot list the node's %s: %s\n",
		        inputStatus != B_OK ? "inputs" : "outputs",
		        strerror_kit(inputStatus != B_OK ? inputStatus : outputStatus));
		return kExitFailure;
	}
	return kExitOK;
}
