// Checks a JSON document against the JSON Schema files of docs/schemas: the
// keywords those files use (type, enum, required, properties,
// additionalProperties false, items, and $ref to their own $defs), nothing
// more. Any thread.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

// What is wrong with `document` under `schema`, one problem a line, or ""
// when it conforms.
std::string schema_problems(const nlohmann::json& document,
                            const nlohmann::json& schema);
// The schema docs/schemas/`name` of the source tree.
nlohmann::json load_schema(const std::string& name);
