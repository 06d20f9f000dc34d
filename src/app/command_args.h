// Typed reading of a command's named arguments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "utils/json.h"
#include "utils/result.h"
#include "utils/text_list.h"

// kPath and kPathList are texts that name files: a NUL in one is refused,
// since the system's calls would read the path only up to it. A kPathList
// comes as a TextList.
enum class ArgType { kInt32, kText, kTextList, kJson, kJsonList, kPath, kPathList };

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

using ArgValue =
    std::variant<int32_t, std::string, std::vector<std::string>, json, std::vector<json>, TextList>;

// A list of texts that the message's reader took out of the arguments as
// it read them, instead of building a JSON array of strings: the argument
// object holds null under `key`.
struct TextListArgument {
  std::string key;
  TextList texts;
};

// The converted arguments, in the order of the command's specs. Each one is
// handed over once: the accessors move it out (a command's list may hold a
// million paths, and a copy would double what the call holds).
class CommandArgs {
 public:
  explicit CommandArgs(std::vector<ArgValue> values) : values_(std::move(values)) {}
  int32_t i32(size_t index) const { return std::get<int32_t>(values_.at(index)); }
  std::string text(size_t index) { return take<std::string>(index); }
  std::vector<std::string> texts(size_t index) { return take<std::vector<std::string>>(index); }
  json value(size_t index) { return take<json>(index); }
  std::vector<json> values(size_t index) { return take<std::vector<json>>(index); }
  TextList text_list(size_t index) { return take<TextList>(index); }

 private:
  template <typename T>
  T take(size_t index) {
    return std::move(std::get<T>(values_.at(index)));
  }
  std::vector<ArgValue> values_;
};

// Converts one argument, taking over its texts and values; the error is the
// reason for the mismatch (never quoting a text value).
Result<ArgValue> convert_argument(json value, ArgType type);

// "invalid args `key` for command `name`: reason"; without the key part
// when `key` is empty.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);

// Reads every argument in order, taking the values out of `arguments`. The
// first missing or mistyped one gives "invalid args `key` for command
// `name`: reason". The arguments are the fields of the call: one of their
// keys among `repeated` (the names the argument object gave twice, placed
// from it) gives "duplicate field `key`" as the reason; any other repeat
// kept its last value. A path list among `lists` stands for the member of
// its key.
Result<CommandArgs> read_command_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      json arguments, const std::vector<RepeatedMember>& repeated = {},
                                      std::vector<TextListArgument> lists = {});
