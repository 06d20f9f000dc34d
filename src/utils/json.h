// JSON conventions shared by every command, event and request body, and the
// one reading policy for every JSON text that comes from outside the process.
//
// `json` keeps object keys sorted, which is the order every reply, event,
// request body and marker is written in. Serialising never throws on invalid
// UTF-8 coming from files: such bytes become U+FFFD.
#pragma once

#include <cmath>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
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

// The reading policy, as a filter between nlohmann's SAX parser and an
// inner SAX handler: nesting deeper than kJsonDepthLimit, a number out of
// the double range and a repeated member name in any object stop the read.
// Error texts give the kind and byte position only and never quote the
// input (a body may carry a token); a repeated member is named.
template <typename Inner>
class JsonPolicy : public JsonSaxTypes {
 public:

  explicit JsonPolicy(Inner& inner) : inner_(inner) {}

  bool null() { return inner_.null(); }
  bool boolean(bool value) { return inner_.boolean(value); }
  bool number_integer(number_integer_t value) { return inner_.number_integer(value); }
  bool number_unsigned(number_unsigned_t value) { return inner_.number_unsigned(value); }
  bool number_float(number_float_t value, const string_t& text) {
    if (!std::isfinite(value)) return refuse("number out of range");
    return inner_.number_float(value, text);
  }
  bool string(string_t& value) { return inner_.string(value); }
  bool binary(binary_t& value) { return inner_.binary(value); }
  bool start_object(std::size_t elements) {
    if (!deeper()) return false;
    names_.emplace_back();
    return inner_.start_object(elements);
  }
  // The inner handler sees a repeated name before the read stops, so that
  // it can tell where the fault lies.
  bool key(string_t& name) {
    std::string repeated;
    if (!names_.back().insert(name).second) repeated = "duplicate field `" + name + "`";
    if (!inner_.key(name)) return false;  // it may take the name
    return repeated.empty() || refuse(std::move(repeated));
  }
  bool end_object() {
    --depth_;
    names_.pop_back();
    return inner_.end_object();
  }
  bool start_array(std::size_t elements) { return deeper() && inner_.start_array(elements); }
  bool end_array() {
    --depth_;
    return inner_.end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e);

  // Empty unless the policy or the parser stopped the read.
  const std::string& error() const { return error_; }

 private:
  bool deeper() {
    if (++depth_ > kJsonDepthLimit)
      return refuse("nesting deeper than " + std::to_string(kJsonDepthLimit) + " levels");
    return true;
  }
  bool refuse(std::string why) {
    error_ = std::move(why);
    return false;
  }

  Inner& inner_;
  std::size_t depth_ = 0;
  std::vector<std::set<std::string>> names_;  // member names of each open object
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
// events to `sax`. A byte-order mark is not JSON. White space around the
// value is allowed, anything else after it fails. When `sax` itself stops
// the read, the error is empty and `sax` holds the reason.
template <typename Sax>
Result<void> read_json_events(std::string_view text, Sax& sax) {
  if (text.starts_with("\xEF\xBB\xBF")) return fail("invalid JSON at byte 0: a byte-order mark is not JSON");
  JsonPolicy<Sax> policy(sax);
  if (!json::sax_parse(text.begin(), text.end(), &policy, json::input_format_t::json, true)) {
    return fail(policy.error());
  }
  return {};
}

// The value of a JSON text from outside, read under the policy above.
Result<json> parse_json(std::string_view text);

// "null", "boolean", "integer", "floating point number", "string", "array",
// "object": the kind of a value, for type-mismatch messages.
std::string json_kind(const json& value);
