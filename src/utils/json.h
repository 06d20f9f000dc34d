// JSON conventions shared by every command, event and request body.
//
// `json` keeps object keys sorted, which is the order every reply, event,
// request body and marker is written in. Serialising never throws on invalid
// UTF-8 coming from files: such bytes become U+FFFD.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text (no blanks), keys sorted, invalid UTF-8 replaced.
std::string to_compact_text(const json& value);
std::string to_compact_text(const ordered_json& value);

// A parse that also reports whether the outermost object repeated a key
// (nlohmann keeps the last silently). Errors are described by kind and byte position only:
// the input is never quoted, since a body may carry a token.
struct StrictJson {
  json value;
  std::optional<std::string> duplicate_key;  // the outermost object's first repeated key
};
Result<StrictJson> parse_json_strict(std::string_view text);

// Plain parse with the same non-quoting error text; duplicates keep the last.
Result<json> parse_json(std::string_view text);

// "null", "boolean", "integer", "floating point number", "string", "array",
// "object": the kind of a value, for type-mismatch messages.
std::string json_kind(const json& value);
