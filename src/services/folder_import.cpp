#include "services/folder_import.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/folder_import_rows.h"
#include "services/folder_progress.h"
#include "services/sqlite_service.h"
#include "services/sqlite_statement.h"

namespace {

using TaskEnded = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// Writes the rows of an import's tasks in groups. A task queues its row and
// waits; the import's one writer takes DATABASE, inserts every queued row in
// one transaction, releases the lock (so other commands keep their turn
// between groups) and hands the group's tasks, each with its own row's
// outcome, to one worker, which resumes them one after another. Each task
// still goes on only once its own row is in the table.
//
// The writer is the import's serial part: it runs statements and nothing
// else. The tasks it frees run on elsewhere (their reads handed to the
// blocking pool, their progress sent, their next rows queued, which make the
// writer's next group), and it wakes one worker per group rather than one
// per row, each wake-up costing about as much as a row.
class RowWriter {
 public:
  // Queues `record` (which must outlive the call) and answers once it is in
  // the table, or with the error that kept it out.
  awaitable<Result<void>> insert(const NewFileRecord& record) {
    auto entry = std::make_shared<Entry>();
    entry->record = &record;
    std::function<void()> wake_writer;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(entry);
      wake_writer = std::move(writer_wake_);
      writer_wake_ = nullptr;
    }
    if (wake_writer) wake_writer();
    // Only a raw pointer in the lambda: g++ 12 may destroy temporaries of a
    // co_await expression twice. The frame's `entry` keeps it alive.
    Entry* waiting = entry.get();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [waiting](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::unique_lock lock(waiting->mutex);
          if (waiting->done) {
            lock.unlock();
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { (*shared)(); });
          } else {
            // Called on the worker that resumes the group: the task runs there and then.
            waiting->wake = [shared] {
              auto executor = asio::get_associated_executor(*shared);
              asio::dispatch(executor, [shared] { (*shared)(); });
            };
          }
        },
        asio::use_awaitable);
    co_return std::move(entry->outcome);
  }

  // The writer: writes queued rows until close() and an empty queue. One
  // per import, on the worker pool.
  awaitable<void> run() {
    for (;;) {
      auto group = std::make_shared<std::vector<std::shared_ptr<Entry>>>();
      bool closed = false;
      {
        std::lock_guard lock(mutex_);
        group->swap(queue_);
        closed = closed_;
      }
      if (group->empty()) {
        if (closed) co_return;
        co_await rows_queued();
        continue;
      }
      std::string unavailable;
      try {
        auto database = co_await DATABASE.lock();
        write_group(*database, *group);
      } catch (const std::exception& e) {
        unavailable = e.what();
      }
      if (!unavailable.empty()) {
        for (const auto& entry : *group) entry->outcome = fail(unavailable);
      }
      asio::post(worker_pool(), [group] {
        for (const auto& entry : *group) finish(*entry);
      });
    }
  }

  // No more rows will come: the writer ends once the queue is empty.
  void close() {
    std::function<void()> wake_writer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake_writer = std::move(writer_wake_);
      writer_wake_ = nullptr;
    }
    if (wake_writer) wake_writer();
  }

 private:
  struct Entry {
    const NewFileRecord* record = nullptr;  // lives in the waiting task's frame
    Result<void> outcome;
    std::mutex mutex;
    bool done = false;
    std::function<void()> wake;  // set when the task waits before its row is written
  };

  // Suspends the writer until a row is queued or the writer is closed.
  awaitable<void> rows_queued() {
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          auto wake = [shared] {
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { (*shared)(); });
          };
          std::unique_lock lock(mutex_);
          if (!queue_.empty() || closed_) {
            lock.unlock();
            wake();
          } else {
            writer_wake_ = std::move(wake);
          }
        },
        asio::use_awaitable);
  }

  static void write_group(Database& database, std::vector<std::shared_ptr<Entry>>& group) {
    const bool in_transaction = database.with_connection([&database](sqlite3*) {
      auto begin = database.kept_statement("BEGIN");
      return begin && (*begin)->run().ok();
    });
    for (const auto& entry : group) {
      // Nothing may leave between BEGIN and COMMIT.
      try {
        auto id = insert_file(database, *entry->record);
        entry->outcome = id ? Result<void>() : Result<void>(std::move(id).take_error());
      } catch (const std::exception& e) {
        entry->outcome = fail(e.what());
      }
    }
    if (!in_transaction) return;
    const std::string failure = database.with_connection([&database](sqlite3* connection) -> std::string {
      if (auto commit = database.kept_statement("COMMIT"); commit && (*commit)->run().ok()) return "";
      std::string text = sqlite_error_text(connection);
      sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
      return text.empty() ? "COMMIT failed" : text;
    });
    if (failure.empty()) return;
    for (const auto& entry : group) entry->outcome = fail(failure);
  }

  static void finish(Entry& entry) {
    std::function<void()> wake;
    {
      std::lock_guard lock(entry.mutex);
      entry.done = true;
      wake = std::move(entry.wake);
    }
    if (wake) wake();
  }

  std::mutex mutex_;
  std::vector<std::shared_ptr<Entry>> queue_;
  std::function<void()> writer_wake_;  // set while the writer waits for rows
  bool closed_ = false;
};

// Shared by the call and its runners; the last holder frees it.
struct ImportState {
  ImportState(TextList paths, EventSink& events, MetadataReader read)
      : paths(std::move(paths)),
        progress(this->paths.size()),
        total(this->paths.size()),
        events(events),
        read(std::move(read)),
        ended(worker_pool().get_executor(), 1) {}
  const TextList paths;
  std::atomic<std::size_t> next{0};  // the next path to take, in list order
  ProgressCounter progress;
  const uint64_t total;
  EventSink& events;
  MetadataReader read;
  std::atomic<uint64_t> imported{0};  // files whose task ended without error
  std::atomic<std::size_t> runners{0};  // runners not yet ended
  TaskEnded ended;                      // one message, once the last runner has ended
  RowWriter rows;
};

// Placeholder row, metadata read, full row. A failed read keeps the
// placeholder and still counts as imported.
// No temporaries inside the co_await expressions: g++ 12 may destroy those twice.
awaitable<Result<void>> import_rows(ImportState& state, const std::string& path) {
  const NewFileRecord placeholder = placeholder_row(path);
  if (auto inserted = co_await state.rows.insert(placeholder); !inserted) co_return inserted;
  auto reading = state.read(path);
  auto fields = co_await std::move(reading);
  if (!fields) co_return Result<void>();
  const NewFileRecord full = import_row(path, *fields);
  co_return co_await state.rows.insert(full);
}

// One of the import's kImportConcurrency runners. Each takes the next path
// of the list until none is left, so files start in list order and at most
// that many are in work at once, while the call holds one task frame per
// runner rather than one per file (a list may name a million files).
awaitable<void> run_file_tasks(std::shared_ptr<ImportState> state) {
  for (std::size_t i; (i = state->next.fetch_add(1)) < state->paths.size();) {
    const std::string path(state->paths[i]);
    Result<void> outcome;
    try {
      outcome = co_await import_rows(*state, path);
    } catch (...) {
      // A file task that ends abnormally sends no progress and is not counted.
      continue;
    }
    state->progress.count_finished_file(state->events);
    if (outcome.ok()) state->imported.fetch_add(1);
  }
}

// The import's row writer; it holds the state until it ends.
awaitable<void> write_rows(std::shared_ptr<ImportState> state) { co_await state->rows.run(); }

}  // namespace

awaitable<Result<ImportSummary>> import_image_files(TextList paths, MetadataReader read, EventSink& events) {
  {
    auto database = co_await DATABASE.lock();
    if (auto recreated = recreate_files_table(*database); !recreated) co_return std::move(recreated).take_error();
  }
  auto state = std::make_shared<ImportState>(std::move(paths), events, std::move(read));
  const std::size_t runners = std::min<std::size_t>(kImportConcurrency, state->paths.size());
  state->runners = runners;
  if (runners > 0) asio::co_spawn(worker_pool(), write_rows(state), asio::detached);
  for (std::size_t r = 0; r < runners; ++r) {
    asio::co_spawn(worker_pool(), run_file_tasks(state), [state](std::exception_ptr) {
      if (state->runners.fetch_sub(1) == 1) {
        state->rows.close();
        state->ended.try_send(boost::system::error_code(), true);
      }
    });
  }
  ImportSummary summary;
  summary.total = state->total;
  if (runners > 0) co_await state->ended.async_receive(asio::use_awaitable);
  summary.processed = state->imported.load();
  try {
    events.emit(kCompleteEvent, completion_payload(summary.processed, summary.total));
  } catch (...) {
  }
  co_return summary;
}
