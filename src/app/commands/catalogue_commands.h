// The eleven catalogue commands: paging, counting, selection, rows, export data, reset.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_result.h"

awaitable<CommandResult> load_from_sqlite(int32_t page, int32_t isdone, int32_t pagesize);
// Replies with an array of {"pagenumber": count} objects, not a bare number.
awaitable<CommandResult> get_count_by_page(int32_t isdone, int32_t pagesize);
awaitable<CommandResult> get_files_number_by_conditions(int32_t isdone);
// Both selection updates reply true on success.
awaitable<CommandResult> select_single_update(std::string filepath, int32_t isselected);
awaitable<CommandResult> select_all_update(int32_t isselected, int32_t isdone);
awaitable<CommandResult> get_selected_files_number();
awaitable<CommandResult> get_selected_file_paths();
// An unknown path yields {}, not an error, so callers must test for an empty object.
awaitable<CommandResult> get_single_file_by_path(std::string filepath);
// Same row lookup, but an absent usercomment comes back as the text "{}".
awaitable<CommandResult> get_data_to_edit(std::string filepath);
awaitable<CommandResult> get_filedata_to_export(int32_t method);
awaitable<CommandResult> drop_table();
