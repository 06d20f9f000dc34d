// Sign-in, sign-out, token check and the account state commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_result.h"

awaitable<CommandResult> login(json credentials);
awaitable<CommandResult> logout();
awaitable<CommandResult> authenticate(json credentials);
awaitable<CommandResult> check_login();
awaitable<CommandResult> get_balance();
awaitable<CommandResult> get_user();
awaitable<CommandResult> check_overdue();
