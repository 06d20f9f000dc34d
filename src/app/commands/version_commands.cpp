#include "app/commands/version_commands.h"

// Placeholders until these commands are built.

awaitable<CommandResult> client_version() {
  co_return fail("client_version is not available yet");
}

awaitable<CommandResult> get_app_version() {
  co_return fail("get_app_version is not available yet");
}
