/*
 * Extracts the `result` value from a reply body. The body is repaired to valid UTF-8 if needed,
 * parsed, and accepted either as an object with named fields or as a two-element array. A result
 * that is itself JSON text is then unpacked once. Failures found here carry the "Parse error: "
 * prefix.
 */
#include "services/keywords/keyword_exchange.h"
#include "utils/utf8.h"

namespace {

std::string parse_error(std::string_view description) { return "Parse error: " + std::string(description); }

}  // namespace

Result<json> decode_keyword_reply(std::string_view body, json* as_received) {
  // `result` is any JSON value: only `message` and `result` themselves are fields.
  static const JsonShape reply_shape = json_record({"message", "result"});
  // Valid text is read where it lies: a copy would add the whole body again.
  std::string repaired;
  // `body` becomes a view of `repaired`, so that string is declared outside the branch and must
  // outlive the parse.
  if (!is_valid_utf8(body)) body = repaired = to_valid_utf8(body);
  auto parsed = parse_json(body, reply_shape);
  if (!parsed) return fail(parse_error(parsed.error()));
  json& reply = parsed.value();
  json result;
  if (reply.is_object()) {
    auto message = reply.find("message");
    if (message == reply.end()) return fail(parse_error("missing field `message`"));
    if (!message->is_string())
      return fail(parse_error("invalid type: " + json_kind(*message) + ", expected a string"));
    auto found = reply.find("result");
    if (found == reply.end()) return fail(parse_error("missing field `result`"));
    result = std::move(*found);
  } else if (reply.is_array()) {
    // The positional form: element 0 is the message, which is only type-checked, and element 1 the
    // result.
    if (reply.size() != 2) {
      return fail(parse_error("invalid length " + std::to_string(reply.size()) +
                              ", expected struct GeminiResponse with 2 elements"));
    }
    if (!reply[0].is_string())
      return fail(parse_error("invalid type: " + json_kind(reply[0]) + ", expected a string"));
    result = std::move(reply[1]);
  } else {
    return fail(parse_error("invalid type: " + json_kind(reply) + ", expected struct GeminiResponse"));
  }
  // The copy is taken before unpacking replaces the string; for a result of another type
  // `*as_received` is left untouched.
  if (as_received && result.is_string()) *as_received = result;
  if (result.is_string()) {
    // The text "[1,2]" becomes an array, while text that does not parse stays the string it was.
    if (auto inner = parse_json(result.get_ref<const std::string&>())) result = std::move(inner).value();
  }
  return result;
}
