#include "app/commands/file_commands.h"

// Placeholders until these commands are built.

awaitable<CommandResult> delete_temp_file(int32_t, std::string) {
  co_return fail("delete_temp_file is not available yet");
}

awaitable<CommandResult> remove_metadata(std::string, std::string) {
  co_return fail("remove_metadata is not available yet");
}

awaitable<CommandResult> save_single_image(int32_t, std::string, json) {
  co_return fail("save_single_image is not available yet");
}
