/*
 * Removes temporary files, resets an image's metadata together with its catalogue row, and
 * forwards saves to the keyword generation service. The reset touches the image first and the row
 * second, so a failed image write leaves the row unchanged.
 */
#include "app/commands/file_commands.h"

#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/keywords/result_writeback.h"
#include "services/keywords/user_comment_marker.h"
#include "services/sqlite_service.h"
#include "services/temp_file_cleanup.h"
#include "services/velunari_bridge.h"

awaitable<CommandResult> delete_temp_file(int32_t single_or_all, std::string file_path) {
  // Only 0 selects the single-file cleanup; 1, -1 or another value selects the folder one.
  co_return single_or_all == 0 ? delete_companion_temp_file(file_path) : delete_folder_temp_files(file_path);
}

awaitable<CommandResult> remove_metadata(std::string file_path, std::string /*json: required, unused*/) {
  const std::string marker = reset_marker_text();
  // Empty title, description and keywords leave the file's own values in place.
  auto written = co_await write_image_metadata(file_path, "", "", {}, marker);
  // This failure is sent as an ordinary reply with "error: " in front, whereas a failed row update
  // below is returned as a command error.
  if (!written) co_return json("error: " + written.error());
  // The row receives the same marker text as the image, keeping the two in step.
  const json reset_row = {{"title", ""},   {"keywords", ""}, {"description", ""}, {"UserComment", marker},
                          {"iskeywords", 0}, {"isdone", 0},    {"isgetty", 0},      {"method", 1},
                          {"enorcn", 0}};
  auto database = co_await DATABASE.lock();
  if (auto updated = update_file_fields(*database, file_path, reset_row); !updated) {
    co_return std::move(updated).take_error();
  }
  co_return json("success");
}

awaitable<CommandResult> save_single_image(int32_t method, std::string file_path, json json_data) {
  co_return co_await keyword_generation::save_single_image(method, std::move(file_path), std::move(json_data));
}
