#include "services/folder_import.h"

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <memory>

#include "app/state_objects.h"
#include "runtime/async_semaphore.h"
#include "services/catalogue_queries.h"
#include "services/folder_import_rows.h"
#include "services/folder_progress.h"
#include "services/sqlite_service.h"

namespace {

using TaskEnded = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Shared by the call and its file tasks; the last holder frees it.
struct ImportState {
  ImportState(uint64_t total, EventSink& events, MetadataReader read)
      : permits(kImportConcurrency), progress(total), total(total), events(events), read(std::move(read)),
        ended(worker_pool().get_executor(), total) {}
  AsyncSemaphore permits;
  ProgressCounter progress;
  const uint64_t total;
  EventSink& events;
  MetadataReader read;
  TaskEnded ended;  // one message per task: whether it counts as imported
};

awaitable<Result<void>> insert_row(const NewFileRecord& record) {
  auto database = co_await DATABASE.lock();
  auto id = insert_file(*database, record);
  if (!id) co_return std::move(id).take_error();
  co_return Result<void>();
}

// Placeholder row, metadata read, full row. A failed read keeps the
// placeholder and still counts as imported.
// No temporaries inside the co_await expressions: g++ 12 may destroy those twice.
awaitable<Result<void>> import_rows(ImportState& state, const std::string& path) {
  const NewFileRecord placeholder = placeholder_row(path);
  if (auto inserted = co_await insert_row(placeholder); !inserted) co_return inserted;
  auto reading = state.read(path);
  auto fields = co_await std::move(reading);
  if (!fields) co_return Result<void>();
  const NewFileRecord full = import_row(path, *fields);
  co_return co_await insert_row(full);
}

awaitable<Result<void>> import_single_file(std::shared_ptr<ImportState> state, std::string path) {
  auto permit = co_await state->permits.acquire();
  auto outcome = co_await import_rows(*state, path);
  state->progress.count_finished_file(state->events);
  co_return outcome;
}

}  // namespace

awaitable<Result<ImportSummary>> import_image_files(std::vector<std::string> paths, MetadataReader read,
                                                    EventSink& events) {
  {
    auto database = co_await DATABASE.lock();
    if (auto recreated = recreate_files_table(*database); !recreated) co_return std::move(recreated).take_error();
  }
  auto state = std::make_shared<ImportState>(paths.size(), events, std::move(read));
  for (auto& path : paths) {
    asio::co_spawn(worker_pool(), import_single_file(state, std::move(path)),
                   [state](std::exception_ptr error, Result<void> outcome) {
                     // A task that ended abnormally is not counted.
                     state->ended.try_send(boost::system::error_code(), !error && outcome.ok());
                   });
  }
  ImportSummary summary;
  summary.total = state->total;
  for (uint64_t i = 0; i < summary.total; ++i) {
    if (co_await state->ended.async_receive(asio::use_awaitable)) ++summary.processed;
  }
  try {
    events.emit(kCompleteEvent, completion_payload(summary.processed, summary.total));
  } catch (...) {
  }
  co_return summary;
}
