// Folder import: one folder scanned and imported through the get_iptc
// command (the real dispatcher, the catalogue in SQLite, a counting event
// sink). bench/import.sh runs it in a fresh process per import, so that wall
// time and peak memory are measured from outside as for exiv2.
//
//   bench_import --once FOLDER        one import; prints files, events and
//                                     the command's own time
//   bench_import --read-only FOLDER   the metadata of every file read through
//                                     the library on this one thread, nothing
//                                     else (what the import spends on reading)
//   bench_import --rows FOLDER        the catalogue rows of every file (read
//                                     first, untimed) inserted on this one
//                                     thread as the import's writer does,
//                                     20 files a transaction, up to 16 rows
//                                     a statement: each placeholder then its
//                                     full row, and the full rows alone (a
//                                     full row read before its placeholder
//                                     was written takes its place); what the
//                                     import's serial part costs
//   bench_import --fields FOLDER      every file's MetadataFields, a JSON line each
//   bench_import --make-jpeg PATH W H  writes a photograph-like JPEG (quality 92)
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "async_test.h"
#include "command_client.h"
#include "core/platform.h"
#include "core/state_objects.h"
#include "photo_fixture.h"
#include "services/catalogue_queries.h"
#include "services/folder_import_rows.h"
#include "services/folder_scan.h"
#include "services/sqlite_service.h"
#include "services/velunari_bridge.h"
#include "velunari/metadata_io.h"

namespace {

class CountingEvents : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    if (event == "processing-progress") {
      progress.fetch_add(1, std::memory_order_relaxed);
    } else if (event == "processing-complete") {
      complete.fetch_add(1, std::memory_order_relaxed);
      completed_files = payload.value("processed", uint64_t{0});
    }
  }
  std::atomic<uint64_t> progress{0};
  std::atomic<uint64_t> complete{0};
  uint64_t completed_files = 0;
};

int import_once(const std::string& folder) {
  static CountingEvents events;
  set_platform(Platform{&events, nullptr, nullptr});
  const auto start = std::chrono::steady_clock::now();
  auto paths = scan_image_folder(folder);
  if (!paths) {
    std::fprintf(stderr, "scan failed: %s\n", paths.error().c_str());
    return 1;
  }
  const size_t files = paths->size();
  CommandReply reply =
      call_command("get_iptc", json{{"filePaths", std::move(paths).value()}}, std::chrono::minutes(30));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (!reply.ok()) {
    std::fprintf(stderr, "get_iptc failed: %s\n", reply.error->c_str());
    return 1;
  }
  const json expected = {{"processed", files}, {"success", true}, {"total", files}};
  if (*reply.value != expected || events.progress != files || events.complete != 1 ||
      events.completed_files != files) {
    std::fprintf(stderr, "unexpected outcome: reply %s, %llu progress events, %llu completion events\n",
                 to_compact_text(*reply.value).c_str(),
                 static_cast<unsigned long long>(events.progress.load()),
                 static_cast<unsigned long long>(events.complete.load()));
    return 1;
  }
  std::printf("files %zu events %llu command_ms %.1f\n", files,
              static_cast<unsigned long long>(events.progress + events.complete), seconds * 1000);
  return 0;
}

int read_only(const std::string& folder) {
  auto paths = scan_image_folder(folder);
  if (!paths) {
    std::fprintf(stderr, "scan failed: %s\n", paths.error().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  size_t fields = 0;
  for (const auto& path : *paths) {
    auto record = velunari::read_metadata(path);
    if (!record.ok()) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    fields += metadata_fields_from_record(record.value(), path).size();
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("files %zu fields %zu read_ms %.1f\n", paths->size(), fields, seconds * 1000);
  return 0;
}

// Each file's MetadataFields, one compact JSON line per file in scan order
// (to compare two builds' reads).
int print_fields(const std::string& folder) {
  auto paths = scan_image_folder(folder);
  if (!paths) return 1;
  for (const auto& path : *paths) {
    auto record = velunari::read_metadata(path);
    const json fields = record.ok() ? metadata_fields_from_record(record.value(), path) : json::object();
    std::printf("%s\n", to_compact_text(fields).c_str());
  }
  return 0;
}

int rows_only(const std::string& folder) {
  auto paths = scan_image_folder(folder);
  if (!paths) {
    std::fprintf(stderr, "scan failed: %s\n", paths.error().c_str());
    return 1;
  }
  std::vector<NewFileRecord> full;
  for (const auto& path : *paths) {
    auto record = velunari::read_metadata(path);
    full.push_back(
        import_row(path, record.ok() ? metadata_fields_from_record(record.value(), path) : json::object()));
  }
  constexpr size_t kGroup = 20;
  auto insert_groups = [&](Database& database, bool placeholders_first) {
    auto exec = [&](const char* sql) {
      database.with_connection([sql](sqlite3* connection) { return sqlite3_exec(connection, sql, 0, 0, 0); });
    };
    auto insert = [&](std::vector<const NewFileRecord*>& rows) {
      for (size_t first = 0; first < rows.size(); first += kMaxRowsPerInsert) {
        const size_t count = std::min(kMaxRowsPerInsert, rows.size() - first);
        if (auto inserted = insert_files(database, std::span(rows).subspan(first, count)); !inserted)
          throw std::runtime_error(inserted.error());
      }
    };
    std::vector<NewFileRecord> placeholders;
    for (const auto& row : full) placeholders.push_back(placeholder_row(row.filepath));
    for (size_t begin = 0; begin < full.size(); begin += kGroup) {
      const size_t end = std::min(full.size(), begin + kGroup);
      std::vector<const NewFileRecord*> rows;
      if (placeholders_first) {
        for (size_t i = begin; i < end; ++i) rows.push_back(&placeholders[i]);
        exec("BEGIN");
        insert(rows);
        exec("COMMIT");
        rows.clear();
      }
      for (size_t i = begin; i < end; ++i) rows.push_back(&full[i]);
      exec("BEGIN");
      insert(rows);
      exec("COMMIT");
    }
  };
  for (const bool placeholders_first : {true, false}) {
    double seconds = 0;
    run_on_workers([&]() -> awaitable<void> {
      auto database = co_await DATABASE.lock();
      if (auto recreated = recreate_files_table(*database); !recreated)
        throw std::runtime_error(recreated.error());
      const auto start = std::chrono::steady_clock::now();
      insert_groups(*database, placeholders_first);
      seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }());
    std::printf("files %zu %s rows_ms %.1f us_per_file %.2f\n", full.size(),
                placeholders_first ? "placeholder_then_full" : "full_alone", seconds * 1000,
                seconds * 1e6 / full.size());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) return import_once(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--read-only") == 0) return read_only(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--rows") == 0) return rows_only(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "--fields") == 0) return print_fields(argv[2]);
  if (argc == 5 && std::strcmp(argv[1], "--make-jpeg") == 0) {
    write_photo_jpeg(argv[2], static_cast<uint32_t>(std::atoi(argv[3])),
                     static_cast<uint32_t>(std::atoi(argv[4])));
    return 0;
  }
  std::fprintf(stderr,
               "usage: %s --once FOLDER | --read-only FOLDER | --rows FOLDER | --fields FOLDER | --make-jpeg "
               "PATH WIDTH HEIGHT\n",
               argv[0]);
  return 2;
}
