#include "app/user_state.h"

#include <atomic>
#include <limits>

#include <boost/asio/steady_timer.hpp>

#include "app/state_objects.h"
#include "app/user_state_store.h"
#include "runtime/log.h"
#include "services/auth_service.h"
#include "utils/json.h"

StateObject<UserState> USER_STATE{
    []() -> Result<std::unique_ptr<UserState>> { return std::make_unique<UserState>(); }};

namespace {

std::atomic<bool> g_restore_done{false};
std::atomic<bool> g_signed_in_during_restore{false};

// Visits the twelve fields in declared order with their stored names.
template <typename State, typename Visit>
void for_each_field(State& s, Visit&& visit) {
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
  auto parsed = parse_json_strict(text);
  if (!parsed) return std::move(parsed).take_error();
  const json& value = parsed->value;
  UserState state;
  bool good = true;
  if (value.is_object()) {
    for_each_field(state, [&](const char* name, auto& field) {
      if (parsed->duplicate_key && *parsed->duplicate_key == name) good = false;
      if (auto member = value.find(name); member != value.end() && !read_field(*member, field)) good = false;
    });
  } else if (value.is_array()) {
    if (value.size() != 12) return fail("invalid length " + std::to_string(value.size()) + ", expected 12 fields");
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

awaitable<Result<void>> save_user_state() {
  auto store = open_user_state_store();
  if (!store) co_return std::move(store).take_error();
  auto state = co_await USER_STATE.lock();
  const std::string text = user_state_to_text(*state);
  store.value()->set("user_state", text);
  if (auto saved = store.value()->save(); !saved) co_return saved;
  log_out("[DEBUG] Saved user state to store");
  co_return Result<void>{};
}

awaitable<void> restore_session() {
  struct MarkDone {
    ~MarkDone() { g_restore_done = true; }
  } mark_done;
  {
    auto auth = co_await AUTH_SERVICE.lock();
    co_await load_token(*auth);
  }
  auto store = open_user_state_store();
  if (!store) {
    log_error("Failed to open store");
    co_return;
  }
  auto member = store.value()->get("user_state");
  if (!member || !member->is_string()) co_return;
  auto restored = user_state_from_text(member->get_ref<const std::string&>());
  if (!restored) co_return;
  log_out("[DEBUG] Restored user state from store");
  auto state = co_await USER_STATE.lock();
  // A sign-in that finished while the restore ran holds newer values.
  if (!g_signed_in_during_restore) *state = std::move(restored).value();
}

awaitable<void> clear_user_state() {
  auto state = co_await USER_STATE.lock();
  *state = UserState{};
  log_out("[APP] User state cleared");
}

void note_user_state_set_by_sign_in() { g_signed_in_during_restore = true; }

awaitable<void> wait_for_restore(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!g_restore_done && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
