#include "app/commands/folder_commands.h"

// Placeholders until these commands are built.

awaitable<CommandResult> open_folder() {
  co_return fail("open_folder is not available yet");
}

awaitable<CommandResult> reload_folder(std::string) {
  co_return fail("reload_folder is not available yet");
}

awaitable<CommandResult> get_iptc(std::vector<std::string>) {
  co_return fail("get_iptc is not available yet");
}

awaitable<CommandResult> save_csv(std::vector<json>, std::string) {
  co_return fail("save_csv is not available yet");
}

awaitable<CommandResult> rename_sha() {
  co_return fail("rename_sha is not available yet");
}
