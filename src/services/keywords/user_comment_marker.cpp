/*
 * Converts between result objects, the plain values of a write-back and the marker JSON. A result
 * is first emptied into WriteBackValues, from which the marker is built in the form its method
 * selects. Reading goes the other way: marker text is parsed and accepted only if it carries the
 * program's own tag.
 */
#include "services/keywords/user_comment_marker.h"

namespace {

// The texts are moved out of `data`, which the caller gave up.
std::string string_member(json& data, const char* key) {
  auto found = data.find(key);
  return found != data.end() && found->is_string() ? std::move(found->get_ref<std::string&>()) : std::string();
}

// The type decides, not the content: an empty string under `first` is taken, while a null or a
// number there falls through to `second`.
std::string preferred_string(json& data, const char* first, const char* second) {
  for (const char* key : {first, second}) {
    auto found = data.find(key);
    if (found != data.end() && found->is_string()) return std::move(found->get_ref<std::string&>());
  }
  return {};
}

// The first key that holds an array wins even if that array is empty; "keywords" is read only when
// "keywords_en" is missing or not an array.
std::vector<std::string> preferred_list(json& data) {
  for (const char* key : {"keywords_en", "keywords"}) {
    auto found = data.find(key);
    if (found == data.end() || !found->is_array()) continue;
    std::vector<std::string> list;
    for (auto& item : *found) {
      if (item.is_string()) list.push_back(std::move(item.get_ref<std::string&>()));
    }
    return list;
  }
  return {};
}

}  // namespace

// Takes `data` by value because the helpers move the strings out of it; each key can be read only
// once.
WriteBackValues take_write_back_values(json data) {
  WriteBackValues values;
  if (!data.is_object()) return values;
  values.title = preferred_string(data, "title_en", "title");
  values.description = preferred_string(data, "description_en", "description");
  values.keywords = preferred_list(data);
  values.adobe_category = string_member(data, "adobe_category");
  values.shutterstock_category = string_member(data, "shutterstock_category");
  values.message = string_member(data, "message");
  // Keys count from 1 and the array from 0: "prompt1" goes to prompts[0] and "prompt5" to
  // prompts[4].
  for (int i = 0; i < 5; ++i) values.prompts[i] = string_member(data, ("prompt" + std::to_string(i + 1)).c_str());
  return values;
}

json build_user_comment_marker(int32_t method, const WriteBackValues& values) {
  json marker = {{"termforgebox", "Vornak"}, {"method", method}, {"isdone", 1}};
  const bool normal = method == 0 || method == 3;
  const bool getty = method == 1 || method == 4;
  // One of the two forms is always written whole, with empty texts for values the result lacked.
  if (normal || getty) {
    marker["title_en"] = values.title;
    marker["description_en"] = values.description;
    marker["keywords_en"] = values.keywords;
    marker["iskeywords"] = 1;
    marker["isgetty"] = getty ? 1 : 0;
    // The message belongs to the normal form alone; a getty marker goes without it.
    if (normal) marker["message"] = values.message;
  } else {
    for (int i = 0; i < 5; ++i) marker["prompt" + std::to_string(i + 1)] = values.prompts[i];
    marker["iskeywords"] = 0;
    marker["isgetty"] = 0;
  }
  // Unlike the texts above, an empty category is left out, so a reader must expect these two keys
  // to be absent.
  if (!values.adobe_category.empty()) marker["adobe_category"] = values.adobe_category;
  if (!values.shutterstock_category.empty()) marker["shutterstock_category"] = values.shutterstock_category;
  return marker;
}

// The text carries the "Vornak" tag, so is_own_marker still accepts a reset image; its zero flags
// are what show that no work is done.
std::string reset_marker_text() {
  const json marker = {{"description", ""}, {"isdone", 0},    {"isgetty", 0},
                       {"iskeywords", 0},   {"keywords", json::array()}, {"method", 1},
                       {"termforgebox", "Vornak"}, {"title", ""}};
  return to_compact_text(marker);
}

bool is_own_marker(const json& value) {
  if (!value.is_object()) return false;
  auto found = value.find("termforgebox");
  return found != value.end() && found->is_string() && found->get_ref<const std::string&>() == "Vornak";
}

std::optional<json> parse_own_marker(std::string_view text) {
  // Built once and shared by later calls. A further field that a reader of the marker needs has to
  // be named here.
  static const JsonShape marker_shape =
      json_record({"termforgebox", "method", "iskeywords", "isgetty", "enorcn"});
  auto parsed = parse_json(text, marker_shape);
  // Text that is not valid JSON and a marker of another program give the same empty answer, so a
  // caller cannot tell them apart.
  if (!parsed || !is_own_marker(*parsed)) return std::nullopt;
  return std::move(parsed).value();
}
