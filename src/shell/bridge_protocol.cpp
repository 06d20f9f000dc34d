#include "shell/bridge_protocol.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

std::string make_run_key() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no randomness for the run key");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += kHex[b >> 4];
    key += kHex[b & 15];
  }
  return key;
}

bool run_key_matches(std::string_view expected, std::string_view given) {
  if (expected.empty() || expected.size() != given.size()) return false;
  return CRYPTO_memcmp(expected.data(), given.data(), expected.size()) == 0;
}

namespace {

bool is_page_load_key(const json& value) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  if (text.size() != kPageLoadKeyLength) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

Result<PageCall> parse_page_call(std::string_view text, std::string_view run_key) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return fail("not a bridge message");
  const json& message = parsed.value();
  auto key = message.find("key");
  if (key == message.end() || !key->is_string() ||
      !run_key_matches(run_key, key->get_ref<const std::string&>())) {
    return fail("wrong run key");
  }
  auto id = message.find("id");
  auto kind = message.find("kind");
  auto name = message.find("name");
  if (id == message.end() || !id->is_number_integer() || kind == message.end() || !kind->is_string() ||
      name == message.end() || !name->is_string()) {
    return fail("not a bridge message");
  }
  PageCall call;
  const auto& kind_text = kind->get_ref<const std::string&>();
  if (kind_text == "invoke") {
    call.kind = PageCallKind::kInvoke;
  } else if (kind_text == "plugin") {
    call.kind = PageCallKind::kPlugin;
  } else {
    return fail("not a bridge message");
  }
  auto load = message.find("load");
  if (load == message.end() || !is_page_load_key(*load)) return fail("no page load");
  call.load = load->get<std::string>();
  call.id = id->get<int64_t>();
  call.name = name->get<std::string>();
  auto args = message.find("args");
  call.args = args != message.end() && args->is_object() ? *args : json::object();
  return call;
}

json reply_message(int64_t id, const json& value) {
  return json{{"id", id}, {"kind", "reply"}, {"ok", value}};
}

json rejection_message(int64_t id, const std::string& error) {
  return json{{"err", error}, {"id", id}, {"kind", "reply"}};
}

json event_message(std::string_view event, const json& payload) {
  return json{{"event", event}, {"kind", "event"}, {"payload", payload}};
}

json for_page_load(json message, std::string_view load) {
  message["load"] = load;
  return message;
}
