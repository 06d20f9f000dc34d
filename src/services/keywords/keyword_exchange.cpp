#include "services/keywords/keyword_exchange.h"

#include <cctype>

#include "utils/utf8.h"

namespace {

bool starts_with_http_prefix(std::string_view text, size_t at) {
  static constexpr std::string_view kPrefix = "http://";
  if (text.size() - at < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != kPrefix[i]) return false;
  }
  return true;
}

std::string parse_error(std::string_view description) { return "Parse error: " + std::string(description); }

}  // namespace

std::string keyword_server_url(std::string_view stored_address, std::string_view method_path) {
  std::string url;
  url.reserve(stored_address.size() + method_path.size() + 4);
  for (size_t i = 0; i < stored_address.size();) {
    if (starts_with_http_prefix(stored_address, i)) {
      url += "https://";
      i += 7;
    } else {
      url += stored_address[i++];
    }
  }
  url += method_path;
  return url;
}

std::string keyword_request_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
  return std::string(name);
}

std::string keyword_request_body(const KeywordRequest& request) {
  json body = {{"base64Image", request.base64Image}, {"filename", request.filename},
               {"function", request.function},       {"imageType", request.imageType},
               {"userid", request.userid}};
  if (request.preinput) body["preinput"] = *request.preinput;
  return to_compact_text(body);
}

Result<json> decode_keyword_reply(std::string_view body) {
  auto parsed = parse_json_strict(to_valid_utf8(body));
  if (!parsed) return fail(parse_error(parsed.error()));
  const json& reply = parsed->value;
  json result;
  if (reply.is_object()) {
    if (parsed->duplicate_key && (*parsed->duplicate_key == "message" || *parsed->duplicate_key == "result")) {
      return fail(parse_error("duplicate field `" + *parsed->duplicate_key + "`"));
    }
    auto message = reply.find("message");
    if (message == reply.end()) return fail(parse_error("missing field `message`"));
    if (!message->is_string()) return fail(parse_error("invalid type: " + json_kind(*message) + ", expected a string"));
    auto found = reply.find("result");
    if (found == reply.end()) return fail(parse_error("missing field `result`"));
    result = *found;
  } else if (reply.is_array()) {
    if (reply.size() != 2) {
      return fail(parse_error("invalid length " + std::to_string(reply.size()) +
                              ", expected struct GeminiResponse with 2 elements"));
    }
    if (!reply[0].is_string()) return fail(parse_error("invalid type: " + json_kind(reply[0]) + ", expected a string"));
    result = reply[1];
  } else {
    return fail(parse_error("invalid type: " + json_kind(reply) + ", expected struct GeminiResponse"));
  }
  if (result.is_string()) {
    if (auto inner = parse_json(result.get_ref<const std::string&>())) result = std::move(inner).value();
  }
  return result;
}
