// The version commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_result.h"

// Replies even when the request for the latest version fails.
awaitable<CommandResult> client_version();
awaitable<CommandResult> get_app_version();
