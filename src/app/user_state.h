// UserState: what the program knows of the signed-in user between commands,
// and the three operations on it (save, restore at start-up, clear at close).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/executors.h"
#include "utils/result.h"

// Twelve optional fields, in the order of the stored JSON text.
struct UserState {
  std::optional<std::string> user_id;  // present means signed in
  std::optional<std::string> email;
  std::optional<int64_t> balance;
  std::optional<bool> is_overdue;
  std::optional<int64_t> getuncountedfee;
  std::optional<std::string> serverlessurl;
  std::optional<int32_t> single_client_maximum_concurrent_quantity;
  std::optional<int32_t> selectpagesize;
  std::optional<int32_t> enorcn;
  std::optional<int32_t> gettyornormal;
  std::optional<int32_t> keywordsorprompt;
  std::optional<std::string> workingDirectory;

  bool operator==(const UserState&) const = default;
};

// The compact JSON object with all twelve keys in declared order; absent
// fields are null.
std::string user_state_to_text(const UserState& state);

// Reads the stored text strictly: members by name (missing or null gives an
// absent field, other names are ignored), or an array of the twelve values in
// order. A wrong JSON type, a number out of range, a repeated field or text
// after the value fails the whole reading.
Result<UserState> user_state_from_text(std::string_view text);

// Writes USER_STATE into the store under "user_state" and saves the store now.
// Holds USER_STATE from before the text is made until the file is saved.
awaitable<Result<void>> save_user_state();

// The start-up task: loads the sign-in token, then replaces USER_STATE with
// the stored record. Started once, not awaited by anyone.
awaitable<void> restore_session();

// Sets every field of USER_STATE absent; the store is not touched.
awaitable<void> clear_user_state();

// Sign-in calls this after it has filled USER_STATE, so that a restore still
// running does not replace the fresh state with the stored one.
void note_user_state_set_by_sign_in();

// Waits until restore_session has finished or `limit` has passed.
awaitable<void> wait_for_restore(std::chrono::milliseconds limit);
