// Paging a catalogue of 100,000 rows through load_from_sqlite: the first,
// middle and last page of 100, reply serialised as the shell sends it.
// bench/catalogue.sh runs the same SELECT on the same rows with the sqlite3
// tool and prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/commands/catalogue_commands.h"
#include "async_test.h"
#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"

namespace {

constexpr int kRows = 100000;
constexpr int kPageSize = 100;

// Row i (from 1) of the benchmark catalogue; bench/catalogue.sh builds the
// same rows with SQL.
NewFileRecord benchmark_row(int i) {
  static const char* const kPrefixes[] = {"IMG_", "img_", "Photo_"};
  char name[32];
  std::snprintf(name, sizeof name, "%s%05d.jpg", kPrefixes[i % 3], (i * 7919) % kRows);
  NewFileRecord record;
  record.file = name;
  record.filepath = "/photos/" + std::to_string(i) + "/" + name;
  record.mimetype = "image/jpeg";
  record.filetype = "JPG";
  record.keywords = std::vector<std::string>{"sky", "sea", "beach", "sunset", "travel"};
  record.title = "A title of row " + std::to_string(i);
  record.description = "A description of row " + std::to_string(i);
  record.imagewidth = 6000;
  record.imageheight = 4000;
  record.iskeywords = 1;
  record.isgetty = 0;
  record.isdone = i % 2;
  return record;
}

void fill_catalogue() {
  static bool filled = false;
  if (filled) return;
  filled = true;
  run_on_workers([]() -> awaitable<void> {
    auto database = co_await DATABASE.lock();
    if (auto dropped = recreate_files_table(*database); !dropped) throw std::runtime_error(dropped.error());
    // One transaction for the setup only; the commands run as they do in use.
    database->with_connection([](sqlite3* connection) { return sqlite3_exec(connection, "BEGIN", 0, 0, 0); });
    for (int i = 1; i <= kRows; ++i) {
      if (auto id = insert_file(*database, benchmark_row(i)); !id) throw std::runtime_error(id.error());
    }
    database->with_connection([](sqlite3* connection) { return sqlite3_exec(connection, "COMMIT", 0, 0, 0); });
  }());
}

void BM_LoadFromSqlite(benchmark::State& state) {
  fill_catalogue();
  const auto page = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    // co_spawn's handler needs a default-constructible value: carry the reply in an optional.
    auto reply = *run_on_workers([page]() -> awaitable<std::optional<CommandResult>> {
      co_return co_await load_from_sqlite(page, 2, kPageSize);
    }());
    if (!reply || reply->size() != kPageSize) {
      state.SkipWithError("unexpected page");
      break;
    }
    benchmark::DoNotOptimize(to_compact_text(*reply));
  }
}

}  // namespace

BENCHMARK(BM_LoadFromSqlite)
    ->ArgName("page")
    ->Arg(1)
    ->Arg(kRows / kPageSize / 2)
    ->Arg(kRows / kPageSize)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

BENCHMARK_MAIN();
