/*
 * Converts the user record to compact JSON and back. Writer, reader and duplicate check all go
 * through one field visitor, so names and order are defined in a single place.
 */
#include <limits>

#include "app/user_state.h"
#include "utils/json.h"

namespace {

// Visits the twelve fields in declared order with their stored names.
template <typename State, typename Visit>
void for_each_field(State& s, Visit&& visit) {
  // This order is part of the stored form, because the array form is read by position; moving a
  // line changes what an old array means.
  visit("user_id", s.user_id);
  visit("email", s.email);
  visit("balance", s.balance);
  visit("is_overdue", s.is_overdue);
  visit("getuncountedfee", s.getuncountedfee);
  visit("serverlessurl", s.serverlessurl);
  visit("single_client_maximum_concurrent_quantity", s.single_client_maximum_concurrent_quantity);
  visit("selectpagesize", s.selectpagesize);
  visit("enorcn", s.enorcn);
  visit("gettyornormal", s.gettyornormal);
  visit("keywordsorprompt", s.keywordsorprompt);
  visit("workingDirectory", s.workingDirectory);
}

// Returns false on a wrong type or range and then leaves the field untouched.
template <typename T>
bool read_field(const json& value, std::optional<T>& field) {
  if (value.is_null()) {
    field.reset();
    return true;
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return false;
    field = value.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return false;
    field = value.get<bool>();
  } else {
    // Unsigned is tested first because is_number_integer is true for it as well, and a value above
    // the int64 range would wrap if read as signed. For an int32 field 2147483647 passes and
    // 2147483648 fails; 1.0 is a floating-point number and fails too.
    if (value.is_number_unsigned()) {
      const auto number = value.get<std::uint64_t>();
      if (number > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      field = static_cast<T>(number);
    } else if (value.is_number_integer()) {
      const auto number = value.get<std::int64_t>();
      if (number < std::numeric_limits<T>::min() || number > std::numeric_limits<T>::max()) return false;
      field = static_cast<T>(number);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string user_state_to_text(const UserState& state) {
  // The ordered type keeps insertion order, where plain json would sort the keys.
  ordered_json out = ordered_json::object();
  for_each_field(state, [&](const char* name, const auto& field) {
    if (field) {
      out[name] = *field;
    } else {
      out[name] = nullptr;
    }
  });
  return to_compact_text(out);
}

Result<UserState> user_state_from_text(std::string_view text) {
  // Built once from an empty state, just to collect the field names for the parser.
  static const JsonShape shape = [] {
    JsonShape record;
    UserState state;
    for_each_field(state, [&](const char* name, auto&) { record.fields.push_back({name, {}}); });
    return record;
  }();
  auto parsed = parse_json(text, shape);
  if (!parsed) return std::move(parsed).take_error();
  const json& value = parsed.value();
  UserState state;
  bool good = true;
  if (value.is_object()) {
    for_each_field(state, [&](const char* name, auto& field) {
      // The visitor cannot stop early, so a failure is only noted and the remaining fields are
      // still read.
      if (auto member = value.find(name); member != value.end() && !read_field(*member, field)) good = false;
    });
  } else if (value.is_array()) {
    // The count must match the visitor's, as the index below walks the array without a further
    // bounds check.
    if (value.size() != 12)
      return fail("invalid length " + std::to_string(value.size()) + ", expected 12 fields");
    std::size_t index = 0;
    for_each_field(state, [&](const char*, auto& field) {
      if (!read_field(value[index++], field)) good = false;
    });
  } else {
    return fail("invalid type: " + json_kind(value) + ", expected struct UserState");
  }
  if (!good) return fail("invalid user state");
  return state;
}
