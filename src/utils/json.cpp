#include "utils/json.h"

namespace {

// Counts what a serialiser writes.
class CountingOutput : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  void write_character(char) override { ++count; }
  void write_characters(const char*, std::size_t length) override { count += length; }
  std::size_t count = 0;
};

// The text is measured first and then written into a buffer of exactly its
// size: a large reply or log line then holds one buffer of its own size,
// not a grown one (up to twice as large, with the old one beside it while
// it grows).
template <typename J>
std::string dump_compact(const J& value) {
  auto counter = std::make_shared<CountingOutput>();
  nlohmann::detail::serializer<J>(counter, ' ', J::error_handler_t::replace).dump(value, false, false, 0);
  std::string text;
  text.reserve(counter->count);
  nlohmann::detail::serializer<J>(nlohmann::detail::output_adapter<char, std::string>(text), ' ',
                                  J::error_handler_t::replace)
      .dump(value, false, false, 0);
  return text;
}

}  // namespace

std::string to_compact_text(const json& value) { return dump_compact(value); }
std::string to_compact_text(const ordered_json& value) { return dump_compact(value); }

std::string describe_json_error(std::size_t position, const nlohmann::detail::exception& e) {
  const std::string at = " at byte " + std::to_string(position);
  // nlohmann's own text for this one quotes the number.
  if (dynamic_cast<const json::out_of_range*>(&e)) return "number out of range" + at;
  // Its parse errors are kept without the id prefix, the line and column
  // (the byte says it) and the part that quotes what was read.
  std::string what = e.what();
  if (auto close = what.find("] "); what.starts_with("[json.exception.") && close != std::string::npos)
    what.erase(0, close + 2);
  if (what.starts_with("parse error")) {
    if (auto colon = what.find(": "); colon != std::string::npos) what.erase(0, colon + 2);
  }
  if (auto quoted = what.find("; last read:"); quoted != std::string::npos) what.resize(quoted);
  return "invalid JSON" + at + (what.empty() ? "" : ": " + what);
}

Result<json> parse_json(std::string_view text, const JsonShape& shape,
                        std::vector<RepeatedMember>* repeated) {
  json value;
  nlohmann::detail::json_sax_dom_parser<json> builder(value, false);
  if (auto read = read_json_events(text, builder, shape, repeated); !read)
    return std::move(read).take_error();
  return value;
}

std::vector<RepeatedMember> repeated_inside(const std::vector<RepeatedMember>& repeated,
                                            std::string_view name) {
  std::vector<RepeatedMember> inside;
  for (const auto& member : repeated) {
    if (member.object_path.empty()) continue;
    const auto* first = std::get_if<std::string>(&member.object_path.front());
    if (!first || *first != name) continue;
    inside.push_back({{member.object_path.begin() + 1, member.object_path.end()}, member.name});
  }
  return inside;
}

JsonShape json_record(std::initializer_list<const char*> field_names) {
  JsonShape record;
  for (const char* name : field_names) record.fields.push_back({name, {}});
  return record;
}

const JsonShape* json_member_shape(const JsonShape* container, bool object, const std::string& key,
                                   std::size_t index) {
  if (!container || container->fields.empty()) return nullptr;
  if (!object) return index < container->fields.size() ? &container->fields[index].shape : nullptr;
  for (const auto& field : container->fields) {
    if (field.name == key) return &field.shape;
  }
  return nullptr;
}

Result<void> refuse_repeated_fields(const std::vector<RepeatedMember>& repeated, const JsonShape& shape) {
  for (const auto& member : repeated) {
    // Follows the object's place through the records; leaving them (an
    // ignored member, a free-form value, an element past the fields) means
    // the last one holds there.
    const JsonShape* inside = &shape;
    for (const auto& step : member.object_path) {
      const auto* name = std::get_if<std::string>(&step);
      inside = json_member_shape(inside, name != nullptr, name ? *name : std::string(),
                                 name ? 0 : std::get<std::size_t>(step));
    }
    if (!inside) continue;
    for (const auto& f : inside->fields) {
      if (f.name == member.name) return fail("duplicate field `" + member.name + "`");
    }
  }
  return {};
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
