#include "app/commands/account_commands.h"

// Placeholders until these commands are built.

awaitable<CommandResult> login(json) {
  co_return fail("login is not available yet");
}

awaitable<CommandResult> logout() {
  co_return fail("logout is not available yet");
}

awaitable<CommandResult> authenticate(json) {
  co_return fail("authenticate is not available yet");
}

awaitable<CommandResult> check_login() {
  co_return fail("check_login is not available yet");
}

awaitable<CommandResult> get_balance() {
  co_return fail("get_balance is not available yet");
}

awaitable<CommandResult> get_user() {
  co_return fail("get_user is not available yet");
}

awaitable<CommandResult> check_overdue() {
  co_return fail("check_overdue is not available yet");
}
