// The JSON Schema check of the tests; see JsonSchema.h. Any thread.
#include "JsonSchema.h"

#include <fstream>

namespace {

// Walks a JSON value and a schema side by side and collects each mismatch as a line of text.
// schema_problems starts check at the root; check calls has_type for type names and itself for
// references, object fields and array items, appending to one shared string. Empty text therefore
// means that no mismatch was found. A type name that has_type does not know matches no value.
bool has_type(const nlohmann::json& value, const std::string& type) {
	if (type == "object")
		return value.is_object();
	if (type == "array")
		return value.is_array();
	if (type == "string")
		return value.is_string();
	if (type == "integer")
		return value.is_number_integer();
	if (type == "number")
		return value.is_number();
	if (type == "boolean")
		return value.is_boolean();
	if (type == "null")
		return value.is_null();
	return false;
}

// path tells where value sits, as in $.nodes[2].name; root stays the whole schema through the
// recursion, since references are looked up in its $defs.
void check(const nlohmann::json& value, const nlohmann::json& schema,
           const nlohmann::json& root, const std::string& path,
           std::string* problems) {
	if (schema.contains("$ref")) {
		const std::string ref = schema["$ref"];
		const std::string prefix = "#/$defs/";
		if (ref.rfind(prefix, 0) != 0 ||
		    !root["$defs"].contains(ref.substr(prefix.size()))) {
			*problems += path + ": unknown $ref " + ref + "\n";
			return;
		}
		check(value, root["$defs"][ref.substr(prefix.size())], root, path,
		      problems);
		return;
	}
	if (schema.contains("type")) {
		bool matches = false;
		if (schema["type"].is_array()) {
			for (const auto& type : schema["type"])
				matches = matches || has_type(value, type);
		} else {
			matches = has_type(value, schema["type"]);
		}
		if (!matches) {
			*problems += path + ": " + value.dump() + " is not of type " +
			             schema["type"].dump() + "\n";
			// Stops here, so a value of the wrong type gives one problem and not also failures of
			// its enum or fields.
			return;
		}
	}
	if (schema.contains("enum")) {
		bool listed = false;
		for (const auto& allowed : schema["enum"])
			listed = listed || allowed == value;
		if (!listed)
			*problems += path + ": " + value.dump() + " is not one of " +
			             schema["enum"].dump() + "\n";
	}
	if (value.is_object()) {
		for (const auto& name : schema.value("required", nlohmann::json::array()))
			if (!value.contains(name))
				*problems += path + ": no field " + std::string(name) + "\n";
		const nlohmann::json properties =
		    schema.value("properties", nlohmann::json::object());
		// With only a in properties and additionalProperties false, {"a":1,"b":2} at the top
		// reports "$: field b is not in the schema"; without additionalProperties, b passes
		// unchecked.
		for (const auto& [name, field] : value.items()) {
			if (properties.contains(name))
				check(field, properties[name], root, path + "." + name,
				      problems);
			else if (schema.value("additionalProperties", true) == false)
				*problems += path + ": field " + name +
				             " is not in the schema\n";
		}
	}
	if (value.is_array() && schema.contains("items")) {
		for (size_t i = 0; i < value.size(); i++)
			check(value[i], schema["items"], root,
			      path + "[" + std::to_string(i) + "]", problems);
	}
}

} // namespace

std::string schema_problems(const nlohmann::json& document,
                            const nlohmann::json& schema) {
	std::string problems;
	check(document, schema, schema, "$", &problems);
	return problems;
}

nlohmann::json load_schema(const std::string& name) {
	std::ifstream file(std::string(VELMOR_SOURCE_DIR) + "/docs/schemas/" + name);
	// A file that cannot be opened reads as empty, on which parse throws, as it does on malformed
	// JSON.
	return nlohmann::json::parse(file);
}
