// The messages of the page bridge, without any GTK: the per-run key, the
// parse and check of one call from the page, and the reply and event
// messages sent back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/command_args.h"
#include "utils/json.h"
#include "utils/result.h"

// 32 random bytes as 64 lower-case hexadecimal digits, drawn afresh for
// every run. Throws std::runtime_error when no randomness is available.
std::string make_run_key();

// True when both texts are equal, in time independent of where they differ.
bool run_key_matches(std::string_view expected, std::string_view given);

// Every page load draws a key of its own (the injected script does, at
// document start); calls carry it, and replies and events carry the key of
// the load they are meant for, so no load takes another's messages.
inline constexpr std::size_t kPageLoadKeyLength = 32;

// The largest message of the page that is read (64 MiB: a call naming
// 100,000 files takes a fraction of it). A larger one is answered, from its
// envelope alone, with kPageMessageTooLarge and its arguments are not read.
inline constexpr std::size_t kPageMessageLimit = 64u << 20;
inline constexpr std::string_view kPageMessageTooLarge = "the message is larger than the limit of 64 MiB";

enum class PageCallKind { kInvoke, kPlugin };

struct PageCall {
  PageCallKind kind = PageCallKind::kInvoke;
  std::string load;  // the calling page load's key (kPageLoadKeyLength hex digits)
  int64_t id = 0;
  std::string name;  // command name or operation key ("dialog:message")
  json args;         // always an object
  // The member names the arguments gave twice, placed from the argument
  // object: the command's reader refuses its own keys among them.
  std::vector<RepeatedMember> repeated_args;
  // The arguments that the command reads as path lists, taken out of
  // `args` as they were read (null stands in their place there).
  std::vector<TextListArgument> path_lists;
  // Set when the envelope was read but the arguments broke the reading
  // policy (too deep, a number out of range, an argument key given twice, a
  // lone surrogate, ...): the call is answered with this text and not run.
  std::optional<std::string> args_error;
};

// Parses one message of the page under the JSON reading policy; never
// throws. Over kPageMessageLimit only the envelope in front of "args" is
// read. Fails for a text that is not such a message, whose key is not the
// run key or that names no page load; the text never quotes the message,
// which carries the key.
// `path_list` tells which arguments of a command are path lists, to be read
// into `path_lists` (takes_path_list() of the dispatcher); without it every
// argument stays in `args`.
using PathListTest = bool (*)(std::string_view command, std::string_view key);
Result<PageCall> parse_page_call(std::string_view text, std::string_view run_key, PathListTest path_list = nullptr);

// {"id", "kind": "reply", "ok": value} and {"err": text, "id", "kind": "reply"}.
json reply_message(int64_t id, const json& value);
json rejection_message(int64_t id, const std::string& error);
// {"event": name, "kind": "event", "payload": value}
json event_message(std::string_view event, const json& payload);

// `message` with the "load" member that addresses it to one page load.
json for_page_load(json message, std::string_view load);
