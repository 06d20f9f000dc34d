// UserCommentMarker: the JSON object that marks an image as the program's own
// work, stored as the image's UserComment and the row's `usercomment`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

// The values a write-back takes from a result object (empty where missing or
// of another type; everything empty when `data` is not an object).
struct WriteBackValues {
  std::string title;
  std::string description;
  std::vector<std::string> keywords;
  std::string adobe_category;
  std::string shutterstock_category;
  std::string message;
  std::string prompts[5];
};
WriteBackValues take_write_back_values(json data);

// The marker of the form `method` selects: normal (0, 3), getty (1, 4) or
// prompt (2 and every other value).
json build_user_comment_marker(int32_t method, const WriteBackValues& values);

// The fixed marker written by a metadata reset, as compact text.
std::string reset_marker_text();

// True when `text` is a JSON object whose "termforgebox" is "Vornak".
bool is_own_marker(const json& value);

// The marker that `text` holds when it is the program's own (is_own_marker),
// read under the JSON policy with the fields the import takes; nothing
// otherwise.
std::optional<json> parse_own_marker(std::string_view text);
