#include "app/commands/folder_commands.h"

#include <utility>

#include "core/platform.h"
#include "core/state_objects.h"
#include "runtime/executors.h"
#include "services/catalogue_queries.h"
#include "services/folder_csv.h"
#include "services/folder_import.h"
#include "services/folder_rename.h"
#include "services/folder_scan.h"
#include "services/image_lock_wait.h"
#include "services/sqlite_service.h"
#include "services/velunari_bridge.h"
#include "velunari/metadata_io.h"

namespace {

// The scan's reply: the folder and its images, or a coded reply.
CommandResult folder_listing(const std::string& folder) {
  // Temporary files of writes killed part-way (a crash, a kill) go first.
  velunari::remove_abandoned_temp_files(folder);
  auto images = scan_image_folder(folder);
  if (!images) return std::move(images).take_error();
  if (images->empty()) return json{{"error", "NO_IMAGE_FILES"}};
  return json{{"folderPath", folder}, {"imageFiles", std::move(images).value()}};
}

}  // namespace

awaitable<CommandResult> open_folder() {
  // The dialog blocks this worker until it closes; the others keep running.
  auto folder = platform_dialogs().pick_folder("选择图片文件夹");
  if (!folder) co_return json{{"error", "USER_CANCELLED_FOLDER"}};
  co_return folder_listing(*folder);
}

awaitable<CommandResult> reload_folder(std::string folderPath) { co_return folder_listing(folderPath); }

awaitable<CommandResult> get_iptc(TextList filePaths) {
  // Named, not a temporary inside co_await (g++ 12 may destroy those twice).
  MetadataReader reader = read_image_fields;
  auto pending = import_image_files(std::move(filePaths), std::move(reader), platform_events());
  auto summary = co_await std::move(pending);
  if (!summary) co_return std::move(summary).take_error();
  co_return json{{"processed", summary->processed}, {"success", true}, {"total", summary->total}};
}

awaitable<CommandResult> save_csv(std::vector<json> dataToSave, std::string stockname) {
  SaveFileRequest request;
  request.title = "Save CSV File";
  request.default_name = stockname + "my_data.csv";
  request.filter_name = "CSV File";
  request.filter_extensions = {"csv"};
  auto path = platform_dialogs().save_file(request);
  if (!path) co_return json{{"code", "USER_CANCELLED_SAVE"}, {"success", false}};
  if (auto written = write_csv_file(*path, build_csv_text(dataToSave)); !written) {
    co_return std::move(written).take_error();
  }
  co_return json{{"filePath", *path}, {"success", true}};
}

awaitable<CommandResult> rename_sha() {
  Result<std::vector<std::string>> paths = fail("");
  {
    auto database = co_await DATABASE.lock();
    paths = all_file_paths(*database);
  }
  if (!paths) co_return std::move(paths).take_error();
  json results = json::array();
  for (const auto& path : *paths) {
    // One file at a time under FILE_SERVICE, so renames interleave with the
    // image preparations and write probes of running generations. The file
    // work runs on the blocking pool; the lambdas are named locals, not
    // temporaries inside co_await (g++ 12 may destroy those twice).
    std::optional<json> result;
    {
      auto file_lock = co_await FILE_SERVICE.lock();
      auto attempt = [path] { return rename_file_to_sha_now(path); };
      result = co_await run_blocking(std::move(attempt));
    }
    if (!result) {
      // A write of the image runs, maybe in another instance that is stuck:
      // wait for it without FILE_SERVICE, so probes and preparations go on,
      // and without a thread, then rename under both.
      auto lock = co_await wait_for_image_lock(path, write_lock_wait_from_now());
      if (!lock) {
        result = rename_lock_failure(path, lock.error());
      } else {
        auto file_lock = co_await FILE_SERVICE.lock();
        auto rename = [path] { return rename_locked_file_to_sha(path); };
        result = co_await run_blocking(std::move(rename));
      }
    }
    results.push_back(std::move(*result));
  }
  co_return results;
}
