// JSON conventions shared by every command, event and request body, and the
// one reading policy for every JSON text that comes from outside the process.
//
// `json` keeps object keys sorted, which is the order every reply, event,
// request body and marker is written in. Serialising never throws on invalid
// UTF-8 coming from files: such bytes become U+FFFD.
#pragma once

#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/result.h"

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Compact text (no blanks), keys sorted, invalid UTF-8 replaced.
std::string to_compact_text(const json& value);
std::string to_compact_text(const ordered_json& value);

// How deeply a text from outside may nest arrays and objects. Every walk
// over a parsed value may recurse this deep and no deeper.
inline constexpr std::size_t kJsonDepthLimit = 128;

// The value types every SAX handler of nlohmann's parser names.
struct JsonSaxTypes {
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;
};

// What a reader takes from a JSON text, for the one rule on repeated
// member names: a name given twice is refused only among the fields of a
// record the reader decodes; in a member it ignores and in a value it takes
// whole ("any JSON value") the last one holds, as a plain JSON map keeps it.
// A shape without fields is such a free-form value. A record may also
// arrive as an array of its field values in declared order. A record whose
// fields the reader learns only from the value (a command's arguments,
// named in the same message) has its repeated names noted instead.
struct JsonField;
struct JsonShape {
  std::vector<JsonField> fields;  // the members the record reads
  bool fields_decided_later = false;
};
struct JsonField {
  std::string name;
  JsonShape shape;  // what is read of the field's value
};

// A record whose fields are all taken whole.
JsonShape json_record(std::initializer_list<const char*> field_names);

// A member name given twice in an object whose fields are decided later:
// the object's place (member names and array indexes from the top) and the
// name, noted once per object.
struct RepeatedMember {
  std::vector<std::variant<std::string, std::size_t>> object_path;
  std::string name;
};

// "duplicate field `name`" for the first of `repeated` that names a field
// of a record in `shape`; success when every repeat lies where the last one
// holds.
Result<void> refuse_repeated_fields(const std::vector<RepeatedMember>& repeated, const JsonShape& shape);

// The repeats inside the top-level member `name`, placed from that member.
std::vector<RepeatedMember> repeated_inside(const std::vector<RepeatedMember>& repeated,
                                            std::string_view name);

// The shape of the value that begins in a container of shape `container`
// (nullptr: free-form) under member `key` or at array `index`.
const JsonShape* json_member_shape(const JsonShape* container, bool object, const std::string& key,
                                   std::size_t index);

// The reading policy, as a filter between nlohmann's SAX parser and an
// inner SAX handler: nesting deeper than kJsonDepthLimit, a number out of
// the double range and a repeated field of a record of `shape` stop the
// read; a name repeated in a record whose fields are decided later is noted
// (repeated()). Error texts give the kind and byte position only and never
// quote the input (a body may carry a token); a repeated field is named.
template <typename Inner>
class JsonPolicy : public JsonSaxTypes {
 public:
  JsonPolicy(Inner& inner, const JsonShape& shape) : inner_(inner), shape_(shape) {}

  bool null() { return element() && inner_.null(); }
  bool boolean(bool value) { return element() && inner_.boolean(value); }
  bool number_integer(number_integer_t value) { return element() && inner_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return element() && inner_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    if (!std::isfinite(value)) return refuse("number out of range");
    return element() && inner_.number_float(value, text);
  }
  bool string(string_t& value) { return element() && inner_.string(value); }
  bool binary(binary_t& value) { return element() && inner_.binary(value); }
  bool start_object(std::size_t elements) { return open(true) && inner_.start_object(elements); }
  // The inner handler sees a repeated name before the read stops, so that
  // it can tell where the fault lies.
  bool key(string_t& name) {
    Container& object = open_.back();
    object.key = name;
    // In a free-form object the last one holds: its names are not kept.
    const bool repeated = object.shape && !object.names.insert(name).second;
    if (!inner_.key(name)) return false;  // it may take the name
    if (!repeated) return true;
    const std::string& repeat = object.key;  // `name` may have been taken
    if (object.shape->fields_decided_later) {
      if (object.noted.insert(repeat).second) repeated_.push_back({place_of_innermost(), repeat});
      return true;
    }
    for (const auto& field : object.shape->fields) {
      if (field.name == repeat) return refuse("duplicate field `" + repeat + "`");
    }
    return true;
  }
  bool end_object() {
    open_.pop_back();
    return inner_.end_object();
  }
  bool start_array(std::size_t elements) { return open(false) && inner_.start_array(elements); }
  bool end_array() {
    open_.pop_back();
    return inner_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e);

  // Empty unless the policy or the parser stopped the read.
  const std::string& error() const { return error_; }
  // The names noted in records whose fields are decided later, in the
  // order read.
  std::vector<RepeatedMember>& repeated() { return repeated_; }

 private:
  struct Container {
    bool object;
    const JsonShape* shape;       // nullptr: free-form, no field inside
    std::string key;              // an object's member being read
    std::size_t count = 0;        // an array's elements begun so far
    std::set<std::string> names;  // a record's member names so far
    std::set<std::string> noted;  // its repeated names already noted
  };

  // The shape of a value that begins now; counts it inside an array.
  const JsonShape* begin_value() {
    if (open_.empty()) return &shape_;
    Container& parent = open_.back();
    if (!parent.object) ++parent.count;
    return json_member_shape(parent.shape, parent.object, parent.key, parent.count - 1);
  }
  bool element() {
    begin_value();
    return true;
  }
  bool open(bool object) {
    const JsonShape* shape = begin_value();
    if (open_.size() + 1 > kJsonDepthLimit)
      return refuse("nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels");
    open_.push_back({object, shape, {}, 0, {}, {}});
    return true;
  }
  // The place of the innermost open container.
  std::vector<std::variant<std::string, std::size_t>> place_of_innermost() const {
    std::vector<std::variant<std::string, std::size_t>> place;
    for (std::size_t i = 0; i + 1 < open_.size(); ++i) {
      if (open_[i].object) {
        place.emplace_back(open_[i].key);
      } else {
        place.emplace_back(open_[i].count - 1);
      }
    }
    return place;
  }
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Inner& inner_;
  const JsonShape& shape_;
  std::vector<Container> open_;  // the open arrays and objects, outermost first
  std::vector<RepeatedMember> repeated_;
  std::string error_;
};

// The parser's own failure, described without quoting what it read.
std::string describe_json_error(std::size_t position, const nlohmann::detail::exception& e);

template <typename Inner>
bool JsonPolicy<Inner>::parse_error(std::size_t position, const std::string&,
                                    const nlohmann::detail::exception& e) {
  return refuse(describe_json_error(position, e));
}

// Reads one whole JSON text from outside under the policy above, handing its
// events to `sax`; `shape` tells the records it holds. A byte-order mark is
// not JSON. White space around the value is allowed, anything else after it
// fails. When `sax` itself stops the read, the error is empty and `sax`
// holds the reason. `repeated`, when given, receives the names noted in
// records whose fields are decided later.
template <typename Sax>
Result<void> read_json_events(std::string_view text, Sax& sax, const JsonShape& shape = {},
                              std::vector<RepeatedMember>* repeated = nullptr) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON at byte 0: a byte-order mark is not JSON");
  JsonPolicy<Sax> policy(sax, shape);
  if (!json::sax_parse(text.begin(), text.end(), &policy, json::input_format_t::json, true)) {
    return fail(policy.error());
  }
  if (repeated) *repeated = std::move(policy.repeated());
  return {};
}

// The value of a JSON text from outside, read under the policy above; a
// member name given twice keeps its last value unless `shape` makes it a
// record's field. `repeated` as for read_json_events.
Result<json> parse_json(std::string_view text, const JsonShape& shape = {},
                        std::vector<RepeatedMember>* repeated = nullptr);

// "null", "boolean", "integer", "floating point number", "string", "array",
// "object": the kind of a value, for type-mismatch messages.
std::string json_kind(const json& value);
