#include "app/commands/file_commands.h"

#include "services/temp_file_cleanup.h"

// Placeholders until these commands are built.

awaitable<CommandResult> delete_temp_file(int32_t single_or_all, std::string file_path) {
  co_return single_or_all == 0 ? delete_companion_temp_file(file_path) : delete_folder_temp_files(file_path);
}

awaitable<CommandResult> remove_metadata(std::string, std::string) {
  co_return fail("remove_metadata is not available yet");
}

awaitable<CommandResult> save_single_image(int32_t, std::string, json) {
  co_return fail("save_single_image is not available yet");
}
