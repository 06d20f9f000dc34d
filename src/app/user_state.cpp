/*
 * Keeps the signed-in user's record in one lockable object and moves it to and from the stored
 * text. Start-up restores it while commands may already run, so two atomic flags coordinate that
 * task with sign-in and with waiters.
 */
#include "app/user_state.h"

#include <atomic>
#include <limits>

#include <boost/asio/steady_timer.hpp>

#include "app/user_state_store.h"
#include "core/state_objects.h"
#include "runtime/log.h"
#include "services/auth_service.h"
#include "utils/json.h"

StateObject<UserState> USER_STATE{
    []() -> Result<std::unique_ptr<UserState>> { return std::make_unique<UserState>(); }};

namespace {

std::atomic<bool> g_restore_done{false};
// Stays set once raised; it is not reset by clear_user_state.
std::atomic<bool> g_signed_in_during_restore{false};

}  // namespace

awaitable<Result<void>> save_user_state() {
  auto store = open_user_state_store();
  if (!store) co_return std::move(store).take_error();
  auto state = co_await USER_STATE.lock();
  const std::string text = user_state_to_text(*state);
  // This also schedules an autosave, which the explicit save below cancels.
  store.value()->set("user_state", text);
  if (auto saved = store.value()->save(); !saved) co_return saved;
  log_out("[DEBUG] Saved user state to store");
  co_return Result<void>{};
}

awaitable<void> restore_session() {
  struct MarkDone {
    // The destructor runs on every exit, early returns and exceptions included, so waiters do not
    // sit out their limit. Declared first, it runs after the USER_STATE lock is released.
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
  // A missing or non-string record leaves USER_STATE as it was.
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
  // Polls every 10 ms; reaching the limit is not reported to the caller.
  while (!g_restore_done && std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
}
