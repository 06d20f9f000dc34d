#include "app/commands/catalogue_commands.h"

// Placeholders until these commands are built.

awaitable<CommandResult> load_from_sqlite(int32_t, int32_t, int32_t) {
  co_return fail("load_from_sqlite is not available yet");
}

awaitable<CommandResult> get_count_by_page(int32_t, int32_t) {
  co_return fail("get_count_by_page is not available yet");
}

awaitable<CommandResult> get_files_number_by_conditions(int32_t) {
  co_return fail("get_files_number_by_conditions is not available yet");
}

awaitable<CommandResult> select_single_update(std::string, int32_t) {
  co_return fail("select_single_update is not available yet");
}

awaitable<CommandResult> select_all_update(int32_t, int32_t) {
  co_return fail("select_all_update is not available yet");
}

awaitable<CommandResult> get_selected_files_number() {
  co_return fail("get_selected_files_number is not available yet");
}

awaitable<CommandResult> get_selected_file_paths() {
  co_return fail("get_selected_file_paths is not available yet");
}

awaitable<CommandResult> get_single_file_by_path(std::string) {
  co_return fail("get_single_file_by_path is not available yet");
}

awaitable<CommandResult> get_data_to_edit(std::string) {
  co_return fail("get_data_to_edit is not available yet");
}

awaitable<CommandResult> get_filedata_to_export(int32_t) {
  co_return fail("get_filedata_to_export is not available yet");
}

awaitable<CommandResult> drop_table() {
  co_return fail("drop_table is not available yet");
}
