#include "shell/bridge_protocol.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <stdexcept>

#include "app/command_args.h"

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

// Builds the message's value and notes, as the events stream by, the
// envelope members (key, id, kind, name) and which argument is being read,
// so that a message whose arguments cannot be read still names its call.
// The page's bridge script writes the envelope before "args".
//
// An argument that the named command reads as a list of paths goes into a
// TextList rather than a JSON array (a list may name a million files, and
// a JSON string costs several times its text); the arguments hold null in
// its place. An element that is not a string turns the list back into a
// JSON array, which the command's reader then refuses as before.
class MessageReader : public JsonSaxTypes {
 public:
  // `envelope_only`: the read stops at the arguments, or at any other
  // member that is not a scalar.
  MessageReader(json& value, bool envelope_only, PathListTest path_list)
      : builder_(value, false), envelope_only_(envelope_only), path_list_(path_list) {}

  bool null() { return unlist() && scalar(json(nullptr)) && builder_.null(); }
  bool boolean(bool v) { return unlist() && scalar(json(v)) && builder_.boolean(v); }
  bool number_integer(number_integer_t v) {
    return unlist() && scalar(json(v)) && builder_.number_integer(v);
  }
  bool number_unsigned(number_unsigned_t v) {
    return unlist() && scalar(json(v)) && builder_.number_unsigned(v);
  }
  bool number_float(number_float_t v, const string_t& s) {
    return unlist() && scalar(json(v)) && builder_.number_float(v, s);
  }
  bool string(string_t& v) {
    if (list_) {
      list_->texts.push_back(v);
      return true;
    }
    return scalar(json(v)) && builder_.string(v);
  }
  bool binary(binary_t& v) { return builder_.binary(v); }
  bool start_object(std::size_t n) {
    if (envelope_only_ && depth_ >= 1) return stop();
    if (!unlist()) return false;
    open();
    return builder_.start_object(n);
  }
  bool key(string_t& name) {
    if (depth_ == 1) top_key_ = name;
    if (depth_ == 1 && envelope_only_ && name == "args") return stop();
    if (depth_ == 2 && in_args()) arg_key_ = name;
    return builder_.key(name);
  }
  bool end_object() {
    close();
    return builder_.end_object();
  }
  bool start_array(std::size_t n) {
    if (envelope_only_ && depth_ >= 1) return stop();
    if (!unlist()) return false;
    open();
    if (depth_ == 3 && in_args() && names_path_list()) {
      list_ = TextListArgument{arg_key_, {}};
      return true;
    }
    return builder_.start_array(n);
  }
  bool end_array() {
    close();
    if (list_) {
      lists.push_back(std::move(*list_));
      list_.reset();
      return builder_.null();
    }
    return builder_.end_array();
  }

  json envelope = json::object();  // the top-level scalar members read so far
  std::vector<TextListArgument> lists;  // the path lists read, in order
  bool in_args() const { return depth_ >= 2 && top_key_ == "args"; }
  bool stopped() const { return stopped_; }
  const std::string& arg_key() const { return arg_key_; }

 private:
  bool scalar(json value) {
    if (depth_ == 1) envelope[top_key_] = std::move(value);
    return true;
  }
  void open() {
    ++depth_;
    if (depth_ == 2 && in_args()) arg_key_.clear();
  }
  void close() { --depth_; }
  // Whether the argument being read is a path list of the command the
  // envelope has named so far.
  bool names_path_list() const {
    auto name = envelope.find("name");
    return path_list_ && name != envelope.end() && name->is_string() &&
           path_list_(name->get_ref<const std::string&>(), arg_key_);
  }
  // Ends the list being read as one: its texts go back into a JSON array,
  // which takes the value that comes next.
  bool unlist() {
    if (!list_) return true;
    TextListArgument list = std::move(*list_);
    list_.reset();
    if (!builder_.start_array(list.texts.size())) return false;
    for (std::size_t i = 0; i < list.texts.size(); ++i) {
      std::string text(list.texts[i]);
      if (!builder_.string(text)) return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<json> builder_;
  bool stop() {
    stopped_ = true;
    return false;
  }

  bool envelope_only_;
  PathListTest path_list_;
  bool stopped_ = false;
  std::optional<TextListArgument> list_;  // the path list being read
  std::size_t depth_ = 0;
  std::string top_key_;
  std::string arg_key_;
};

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

Result<PageCall> parse_page_call(std::string_view text, std::string_view run_key, PathListTest path_list) {
  json parsed;
  const bool too_large = text.size() > kPageMessageLimit;
  MessageReader reader(parsed, too_large, path_list);
  // The arguments' fields depend on the command the message names: their
  // repeated names go to the command's reader.
  static const JsonShape shape = [] {
    JsonShape envelope = json_record({"key", "id", "kind", "name", "load", "args"});
    envelope.fields.back().shape.fields_decided_later = true;
    return envelope;
  }();
  std::vector<RepeatedMember> repeated;
  auto read = read_json_events(text, reader, shape, &repeated);
  // A message that could not be read answers its call only when the
  // failure lies in the arguments, after a complete envelope.
  const bool args_unreadable = !read && reader.in_args();
  if (!read && !args_unreadable && !reader.stopped()) return fail("not a bridge message");
  json& message = read && !too_large ? parsed : reader.envelope;
  if (!message.is_object()) return fail("not a bridge message");
  auto key = message.find("key");
  if (key == message.end() || !key->is_string() ||
      !run_key_matches(run_key, key->get_ref<const std::string&>())) {
    return fail("wrong run key");
  }
  auto id = message.find("id");
  auto kind = message.find("kind");
  auto name = message.find("name");
  // An id beyond the signed 64-bit range is refused, not wrapped round.
  const bool id_in_range =
      id != message.end() && id->is_number_integer() &&
      !(id->is_number_unsigned() && id->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX));
  if (!id_in_range || kind == message.end() || !kind->is_string() ||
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
  if (too_large) {
    call.args = json::object();
    call.args_error = invalid_args_text(call.name, "", kPageMessageTooLarge);
    return call;
  }
  call.repeated_args = repeated_inside(repeated, "args");
  call.path_lists = std::move(reader.lists);
  if (args_unreadable) {
    call.args = json::object();
    call.args_error = invalid_args_text(call.name, reader.arg_key(), read.error());
    return call;
  }
  auto args = message.find("args");
  // Moved, not copied: the arguments may be most of a large message.
  call.args = args != message.end() && args->is_object() ? std::move(*args) : json::object();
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
