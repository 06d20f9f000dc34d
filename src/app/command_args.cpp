/*
 * Turns the JSON arguments of one command call into typed values, in the order of the command's
 * specs. read_command_args finds the value for each spec, convert_argument checks and converts it,
 * and the first failure ends the reading. The converters give only the bare reason;
 * invalid_args_text adds the command and key around it. Values are moved along the way, so the
 * arguments and lists passed in are used up.
 */
#include "app/command_args.h"

#include <algorithm>
#include <limits>

namespace {

// Only a number is quoted with its value; anything else is described by its kind, which keeps a
// text argument out of the error.
std::string type_mismatch(const json& value, std::string_view expected) {
  std::string found = json_kind(value);
  if (value.is_number()) found += " `" + value.dump() + "`";
  return "invalid type: " + found + ", expected " + std::string(expected);
}

Result<ArgValue> to_i32(const json& value) {
  // The unsigned case has to come first, because is_number_integer is true for unsigned values
  // too. Read as int64, 18446744073709551615 would turn into -1 and pass the range check below.
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(std::numeric_limits<int32_t>::max()))
      return fail("invalid value: integer `" + value.dump() + "`, expected i32");
    return ArgValue(static_cast<int32_t>(number));
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max())
      return fail("invalid value: integer `" + value.dump() + "`, expected i32");
    return ArgValue(static_cast<int32_t>(number));
  }
  // Fractions end here, and so does 1.0: a number stored as floating point is refused, not
  // rounded.
  return fail(type_mismatch(value, "i32"));
}

constexpr std::string_view kNulInPath = "invalid value: a path holding a NUL character, expected a path";

bool holds_nul(const std::string& text) { return text.find('\0') != std::string::npos; }

// One path with a NUL refuses the whole list. Both sources of a path list, the JSON array and the
// list taken out earlier, pass through here.
Result<ArgValue> path_list(TextList paths) {
  if (paths.any_holds('\0')) return fail(std::string(kNulInPath));
  return ArgValue(std::move(paths));
}

}  // namespace

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  std::string text = "invalid args ";
  if (!key.empty()) text += "`" + std::string(key) + "` ";
  return text + "for command `" + std::string(command) + "`: " + std::string(reason);
}

Result<ArgValue> convert_argument(json value, ArgType type) {
  switch (type) {
    case ArgType::kInt32:
      return to_i32(value);
    case ArgType::kText:
      if (!value.is_string()) return fail(type_mismatch(value, "a string"));
      return ArgValue(std::move(value.get_ref<std::string&>()));
    case ArgType::kTextList: {
      if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
      // Every element is checked before the first is moved, since get_ref throws on an element
      // that is not a string.
      for (const auto& element : value) {
        if (!element.is_string()) return fail(type_mismatch(element, "a string"));
      }
      std::vector<std::string> texts;
      texts.reserve(value.size());
      for (auto& element : value) texts.push_back(std::move(element.get_ref<std::string&>()));
      return ArgValue(std::move(texts));
    }
    case ArgType::kPath: {
      // Taking the kText route gives a path the same type check and mismatch text as a plain
      // string; only the NUL check is added.
      auto text = convert_argument(std::move(value), ArgType::kText);
      if (text && holds_nul(std::get<std::string>(text.value()))) return fail(std::string(kNulInPath));
      return text;
    }
    case ArgType::kPathList: {
      if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
      for (const auto& element : value) {
        if (!element.is_string()) return fail(type_mismatch(element, "a string"));
      }
      TextList paths;
      for (const auto& element : value) paths.push_back(element.get_ref<const std::string&>());
      return path_list(std::move(paths));
    }
    case ArgType::kJson:
      return ArgValue(std::move(value));
    case ArgType::kJsonList: {
      if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
      return ArgValue(std::move(value.get_ref<json::array_t&>()));
    }
  }
  return fail("unknown argument type");
}

Result<CommandArgs> read_command_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      json arguments, const std::vector<RepeatedMember>& repeated,
                                      std::vector<TextListArgument> lists) {
  // Repeats are refused before anything is converted, so a duplicate key is reported ahead of a
  // missing or mistyped one.
  if (!repeated.empty()) {
    JsonShape fields;
    for (const auto& spec : specs) fields.fields.push_back({std::string(spec.key), {}});
    // Members are checked one at a time so that the error can carry the name of the one that
    // failed.
    for (const auto& member : repeated) {
      if (auto checked = refuse_repeated_fields({member}, fields); !checked)
        return fail(invalid_args_text(command, member.name, checked.error()));
    }
  }
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (const auto& spec : specs) {
    if (spec.type == ArgType::kPathList) {
      // The search runs from the back, so of two lists under one key the later is used, as with a
      // repeated member that keeps its last value.
      auto list =
          std::find_if(lists.rbegin(), lists.rend(), [&](const auto& l) { return l.key == spec.key; });
      if (list != lists.rend()) {
        auto converted = path_list(std::move(list->texts));
        if (!converted) return fail(invalid_args_text(command, spec.key, converted.error()));
        values.push_back(std::move(converted).value());
        continue;
      }
    }
    // Stays null when the key is absent or the arguments are no object. A member holding JSON null
    // does count as present: kJson accepts it, and the other types report a mismatch.
    json* member = nullptr;
    if (arguments.is_object()) {
      if (auto found = arguments.find(std::string(spec.key)); found != arguments.end()) member = &*found;
    }
    if (!member) {
      return fail(invalid_args_text(
          command, spec.key,
          "command " + std::string(command) + " missing required key " + std::string(spec.key)));
    }
    // The move leaves null in the object, so a key listed twice in one command's specs would find
    // null the second time.
    auto converted = convert_argument(std::move(*member), spec.type);
    if (!converted) return fail(invalid_args_text(command, spec.key, converted.error()));
    values.push_back(std::move(converted).value());
  }
  return CommandArgs(std::move(values));
}
