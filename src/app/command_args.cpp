#include "app/command_args.h"

#include <limits>

namespace {

std::string type_mismatch(const json& value, std::string_view expected) {
  std::string found = json_kind(value);
  if (value.is_number()) found += " `" + value.dump() + "`";
  return "invalid type: " + found + ", expected " + std::string(expected);
}

Result<ArgValue> to_i32(const json& value) {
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
  return fail(type_mismatch(value, "i32"));
}

}  // namespace

Result<ArgValue> convert_argument(const json& value, ArgType type) {
  switch (type) {
    case ArgType::kInt32:
      return to_i32(value);
    case ArgType::kText:
      if (!value.is_string()) return fail(type_mismatch(value, "a string"));
      return ArgValue(value.get<std::string>());
    case ArgType::kTextList: {
      if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
      std::vector<std::string> texts;
      texts.reserve(value.size());
      for (const auto& element : value) {
        if (!element.is_string()) return fail(type_mismatch(element, "a string"));
        texts.push_back(element.get<std::string>());
      }
      return ArgValue(std::move(texts));
    }
    case ArgType::kJson:
      return ArgValue(value);
    case ArgType::kJsonList: {
      if (!value.is_array()) return fail(type_mismatch(value, "a sequence"));
      return ArgValue(std::vector<json>(value.begin(), value.end()));
    }
  }
  return fail("unknown argument type");
}

Result<CommandArgs> read_command_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const json& arguments) {
  std::vector<ArgValue> values;
  values.reserve(specs.size());
  for (const auto& spec : specs) {
    const std::string prefix =
        "invalid args `" + std::string(spec.key) + "` for command `" + std::string(command) + "`: ";
    const json* member = nullptr;
    if (arguments.is_object()) {
      if (auto found = arguments.find(std::string(spec.key)); found != arguments.end()) member = &*found;
    }
    if (!member) {
      return fail(prefix + "command " + std::string(command) + " missing required key " +
                  std::string(spec.key));
    }
    auto converted = convert_argument(*member, spec.type);
    if (!converted) return fail(prefix + converted.error());
    values.push_back(std::move(converted).value());
  }
  return CommandArgs(std::move(values));
}
