#include "utils/json.h"

#include <set>
#include <vector>

namespace {

template <typename J>
std::string dump_compact(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

std::string describe_parse_error(const json::parse_error& e) {
  // nlohmann's own text quotes the last token read; ours does not.
  return "invalid JSON at byte " + std::to_string(e.byte);
}

}  // namespace

std::string to_compact_text(const json& value) { return dump_compact(value); }
std::string to_compact_text(const ordered_json& value) { return dump_compact(value); }

Result<StrictJson> parse_json_strict(std::string_view text) {
  StrictJson out;
  // Keys seen per open object; only the outermost object's repeats are
  // reported, which is where the strict record readers look.
  std::vector<std::set<std::string>> open_objects;
  std::vector<bool> open_is_outermost;
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        open_objects.emplace_back();
        open_is_outermost.push_back(depth == 0);
        break;
      case json::parse_event_t::object_end:
        if (!open_objects.empty()) {
          open_objects.pop_back();
          open_is_outermost.pop_back();
        }
        break;
      case json::parse_event_t::key:
        if (!open_objects.empty() && open_is_outermost.back() && parsed.is_string()) {
          const auto& key = parsed.get_ref<const std::string&>();
          if (!open_objects.back().insert(key).second && !out.duplicate_key) out.duplicate_key = key;
        }
        break;
      default:
        break;
    }
    return true;
  };
  try {
    out.value = json::parse(text.begin(), text.end(), watch);
  } catch (const json::parse_error& e) {
    return fail(describe_parse_error(e));
  }
  return out;
}

Result<json> parse_json(std::string_view text) {
  try {
    return json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    return fail(describe_parse_error(e));
  }
}

std::string json_kind(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer";
    case json::value_t::number_float:
      return "floating point number";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    default:
      return "value";
  }
}
