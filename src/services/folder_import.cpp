#include "services/folder_import.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/folder_import_rows.h"
#include "services/folder_progress.h"
#include "services/sqlite_service.h"
#include "services/sqlite_statement.h"

namespace {

using TaskEnded = asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

std::atomic<void (*)(Database&)> before_group_hook{nullptr};

// One file's rows on their way into the table: its placeholder, queued as
// the file's task starts, and its full row, once the metadata is read.
struct FileRows {
  explicit FileRows(const std::string& path) : placeholder(placeholder_row(path)) {}

  enum class Placeholder {
    kQueued,   // waiting in the writer's queue
    kFolded,   // the full row came before the writer took it: one insert for both
    kTaken,    // in the group being written
    kWritten,  // in the table
    kFailed,   // its insert failed
  };

  const NewFileRecord placeholder;
  // Both set by the read before it queues the full row.
  std::optional<NewFileRecord> full;
  bool abnormal = false;  // the read ended abnormally
  // Guarded by the writer's mutex.
  Placeholder stage = Placeholder::kQueued;
  bool passed_over = false;  // a take of the queue left the placeholder for the next group
  std::string placeholder_error;
  bool ends_with_placeholder = false;  // no full row comes: the task ends once the placeholder is in
  Result<void> outcome;
  bool done = false;
  std::function<void()> wake;  // set while the task waits for its outcome
};

// Writes the rows of an import's files in groups. A task queues its
// placeholder and has the file read meanwhile; the read queues the full row
// behind it. The import's one writer takes DATABASE, inserts every queued
// row in one transaction (several rows a statement), releases the lock (so
// other commands keep their turn between groups) and resumes the group's
// finished tasks, each with its own outcome, one after another.
//
// A full row that reaches the queue while its placeholder still waits there
// takes the placeholder's turn and is inserted alone: the transaction would
// have inserted the placeholder and replaced it at once, so no reader could
// have seen it. Should that insert fail, the placeholder goes in instead, as
// it would have. A busy writer leaves new placeholders for one group (see
// take_queue), so when it sets the pace most files cost it one row, not a
// row and its replacement; when the reads set the pace, each placeholder is
// in the table within a group.
//
// The writer is the import's serial part: it runs statements, and the few
// steps of each finished task up to its next wait. A task waits once, for
// its file's outcome.
class RowWriter {
 public:
  // Queues the placeholder of `file`, before its metadata is read.
  void queue_placeholder(const std::shared_ptr<FileRows>& file) {
    std::function<void()> wake_writer;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({file, false});
      wake_writer = take_writer_wake();
    }
    if (wake_writer) wake_writer();
  }

  // Queues the full row of `file` once it is read (none when the read gave
  // no fields): the file's task ends with the full row's outcome, or with
  // the placeholder's when there is no full row or the placeholder failed.
  void queue_full(const std::shared_ptr<FileRows>& file, std::optional<NewFileRecord> full) {
    using P = FileRows::Placeholder;
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (file->stage == P::kFailed) {
        wake = end_task(*file, fail(file->placeholder_error));
      } else if (full) {
        file->full = std::move(full);
        if (file->stage == P::kQueued) file->stage = P::kFolded;
        queue_.push_back({file, true});
        wake = take_writer_wake();
      } else if (file->stage == P::kWritten) {
        wake = end_task(*file, Result<void>());
      } else {
        file->ends_with_placeholder = true;
      }
    }
    if (wake) wake();
  }

  // Answers once the rows of `file` are in, with the task's outcome.
  awaitable<Result<void>> wait(std::shared_ptr<FileRows> file) {
    // Only raw pointers in the lambda: g++ 12 may destroy temporaries of a
    // co_await expression twice. The frame's `file` keeps it alive.
    FileRows* waiting = file.get();
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, waiting](auto handler) {
          auto shared = std::make_shared<decltype(handler)>(std::move(handler));
          std::unique_lock lock(mutex_);
          if (waiting->done) {
            lock.unlock();
            auto executor = asio::get_associated_executor(*shared);
            asio::post(executor, [shared] { (*shared)(); });
          } else {
            // Called by the writer once the rows are in: the task runs there and then.
            waiting->wake = [shared] {
              auto executor = asio::get_associated_executor(*shared);
              asio::dispatch(executor, [shared] { (*shared)(); });
            };
          }
        },
        asio::use_awaitable);
    co_return std::move(file->outcome);
  }

  // The writer: writes queued rows until close() and an empty queue. One
  // per import, on the worker pool.
  //
  // It takes the queue only once it holds DATABASE, so that the reads that
  // end while it waits for the lock still fold their rows.
  awaitable<void> run() {
    for (;;) {
      if (!rows_waiting()) {
        co_await rows_queued();
        if (!rows_waiting()) co_return;  // closed, nothing queued
      }
      std::vector<Queued> taken;
      std::vector<Row> group;
      std::string unavailable;
      try {
        auto database = co_await DATABASE.lock();
        if (auto hook = before_group_hook.load()) hook(*database);
        taken = take_queue();
        group = rows_to_write(taken);
        write_group(*database, group);
      } catch (const std::exception& e) {
        unavailable = e.what();
      }
      if (!unavailable.empty()) {
        if (taken.empty()) taken = take_queue();  // no lock: the queued rows fail
        if (group.empty()) group = rows_to_write(taken);
        for (auto& row : group) row.outcome = fail(unavailable);
      }
      // The finished tasks go on right here, one after another, on the
      // writer's thread, which is awake: each sends its progress, queues its
      // next file and waits again, all in a few microseconds, and their new
      // rows are queued before the next group is taken. Waking another
      // thread for them costs more than that.
      for (const auto& wake : settle(taken, group)) wake();
    }
  }

  // No more rows will come: the writer ends once the queue is empty.
  void close() {
    std::function<void()> wake_writer;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wake_writer = take_writer_wake();
    }
    if (wake_writer) wake_writer();
  }

 private:
  struct Queued {
    std::shared_ptr<FileRows> file;
    bool full;  // the full row, else the placeholder
  };

  // One insert of a group.
  struct Row {
    FileRows* file;
    const NewFileRecord* record;
    bool full;
    bool folded;  // a full row in its placeholder's place
    Result<void> outcome;
  };

  bool rows_waiting() {
    std::lock_guard lock(mutex_);
    return !queue_.empty();
  }

  // The entries for the next group, their placeholders marked as taken:
  // every full row, and the placeholders that an earlier take already
  // found waiting. A placeholder queued since then waits for one group
  // more, so that a read that ends meanwhile folds its full row into it;
  // when nothing else is queued, it goes in at once. So no placeholder
  // waits longer than one group's write.
  std::vector<Queued> take_queue() {
    using P = FileRows::Placeholder;
    std::vector<Queued> taken;
    std::vector<Queued> kept;
    std::lock_guard lock(mutex_);
    for (auto& queued : queue_) {
      FileRows& file = *queued.file;
      if (!queued.full && file.stage == P::kQueued && !file.passed_over) {
        file.passed_over = true;
        kept.push_back(std::move(queued));
      } else {
        taken.push_back(std::move(queued));
      }
    }
    if (taken.empty()) taken.swap(kept);
    queue_.swap(kept);
    for (const auto& queued : taken) {
      if (!queued.full && queued.file->stage == P::kQueued) queued.file->stage = P::kTaken;
    }
    return taken;
  }

  std::function<void()> take_writer_wake() {
    auto wake = std::move(writer_wake_);
    writer_wake_ = nullptr;
    return wake;
  }

  // REQUIRES: mutex_ held. Gives the task's wake-up, if it waits already.
  static std::function<void()> end_task(FileRows& file, Result<void> outcome) {
    file.outcome = std::move(outcome);
    file.done = true;
    auto wake = std::move(file.wake);
    file.wake = nullptr;
    return wake;
  }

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

  // The inserts of the taken entries, in queue order. No task changes the
  // stages read here any more: taken, folded, written and failed are the
  // writer's to change.
  static std::vector<Row> rows_to_write(const std::vector<Queued>& taken) {
    using P = FileRows::Placeholder;
    std::vector<Row> rows;
    rows.reserve(taken.size());
    for (const auto& queued : taken) {
      FileRows& file = *queued.file;
      if (!queued.full) {
        if (file.stage == P::kTaken) rows.push_back({&file, &file.placeholder, false, false, {}});
      } else if (file.stage != P::kFailed) {
        rows.push_back({&file, &*file.full, true, file.stage == P::kFolded, {}});
      }
    }
    return rows;
  }

  static void write_group(Database& database, std::vector<Row>& group) {
    const bool in_transaction = database.with_connection([&database](sqlite3*) {
      auto begin = database.kept_statement("BEGIN");
      return begin && (*begin)->run().ok();
    });
    // Nothing may leave between BEGIN and COMMIT.
    for (size_t first = 0; first < group.size(); first += kMaxRowsPerInsert) {
      const size_t count = std::min(kMaxRowsPerInsert, group.size() - first);
      insert_rows(database, std::span<Row>(group).subspan(first, count));
    }
    if (!in_transaction) return;
    const std::string failure = database.with_connection([&database](sqlite3* connection) -> std::string {
      if (auto commit = database.kept_statement("COMMIT"); commit && (*commit)->run().ok()) return "";
      std::string text = sqlite_error_text(connection);
      sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
      return text.empty() ? "COMMIT failed" : text;
    });
    if (failure.empty()) return;
    for (auto& row : group) row.outcome = fail(failure);
  }

  // One statement for the rows; should it fail, each row on its own, so
  // that each has its own outcome, and a folded full row that fails leaves
  // its placeholder.
  static void insert_rows(Database& database, std::span<Row> rows) {
    try {
      std::vector<const NewFileRecord*> records;
      records.reserve(rows.size());
      for (const auto& row : rows) records.push_back(row.record);
      if (insert_files(database, records).ok()) return;
    } catch (const std::exception&) {
    }
    for (auto& row : rows) {
      row.outcome = insert_one(database, *row.record);
      if (!row.outcome.ok() && row.folded) (void)insert_one(database, row.file->placeholder);
    }
  }

  static Result<void> insert_one(Database& database, const NewFileRecord& record) {
    try {
      auto id = insert_file(database, record);
      return id ? Result<void>() : Result<void>(std::move(id).take_error());
    } catch (const std::exception& e) {
      return fail(e.what());
    }
  }

  // Records the group's outcomes; gives the wake-ups of the tasks whose
  // files are done.
  std::vector<std::function<void()>> settle(const std::vector<Queued>& taken, std::vector<Row>& group) {
    using P = FileRows::Placeholder;
    std::vector<std::function<void()>> wakes;
    auto woken = [&wakes](std::function<void()> wake) {
      if (wake) wakes.push_back(std::move(wake));
    };
    std::lock_guard lock(mutex_);
    for (auto& row : group) {
      FileRows& file = *row.file;
      if (row.full) {
        woken(end_task(file, std::move(row.outcome)));
        continue;
      }
      file.stage = row.outcome.ok() ? P::kWritten : P::kFailed;
      if (!row.outcome.ok()) file.placeholder_error = row.outcome.error();
      if (file.ends_with_placeholder) woken(end_task(file, std::move(row.outcome)));
    }
    // A full row queued behind a placeholder that failed in an earlier group
    // is not written: its task ends with the placeholder's error.
    for (const auto& queued : taken) {
      FileRows& file = *queued.file;
      if (queued.full && file.stage == P::kFailed && !file.done)
        woken(end_task(file, fail(file.placeholder_error)));
    }
    return wakes;
  }

  std::mutex mutex_;
  std::vector<Queued> queue_;
  std::function<void()> writer_wake_;  // set while the writer waits for rows
  bool closed_ = false;
};

struct ImportState;
void read_file(ImportState& state, const std::shared_ptr<FileRows>& file);

// The reads of an import's files, in the order their tasks queue them, run
// by a few loops on the blocking pool that each read file after file until
// none is queued. A queued read starts a loop only when fewer than the base
// number run; while the loops are busy, reads wait for them rather than
// waking a sleeping thread each, which costs about as much as a read. With
// more readers than a few the import was slower, its row writer (the
// serial part) most of all. A read that waited long for a loop (a slow
// disk) starts one more, up to one a task.
class ReadQueue {
 public:
  ReadQueue() : base_loops_(std::clamp<std::size_t>(usable_processors() / 4, 2, kImportConcurrency)) {}

  // Queues the read of `file`, one of `import`'s files.
  void push(const std::shared_ptr<ImportState>& import, std::shared_ptr<FileRows> file) {
    bool start = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back({std::move(file), std::chrono::steady_clock::now()});
      if (loops_ < base_loops_) {
        ++loops_;
        start = true;
      }
    }
    if (start) start_loop(import);
  }

 private:
  static constexpr std::chrono::milliseconds kLongWait{5};

  struct Queued {
    std::shared_ptr<FileRows> file;
    std::chrono::steady_clock::time_point since;
  };

  // The loop holds the import's state, and so this queue, until it ends.
  void start_loop(const std::shared_ptr<ImportState>& import) {
    asio::post(blocking_pool(), [this, import] { run_loop(import); });
  }

  void run_loop(const std::shared_ptr<ImportState>& import) {
    for (;;) {
      std::shared_ptr<FileRows> file;
      bool helper = false;
      {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) {
          --loops_;
          return;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        file = std::move(next.file);
        if (!queue_.empty() && loops_ < kImportConcurrency &&
            std::chrono::steady_clock::now() - next.since > kLongWait) {
          ++loops_;
          helper = true;
        }
      }
      if (helper) start_loop(import);
      read_file(*import, file);
    }
  }

  const std::size_t base_loops_;
  std::mutex mutex_;
  std::deque<Queued> queue_;
  std::size_t loops_ = 0;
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
  const MetadataReader read;
  ReadQueue reads;
  std::atomic<uint64_t> imported{0};    // files whose task ended without error
  std::atomic<std::size_t> runners{0};  // runners not yet ended
  TaskEnded ended;                      // one message, once the last runner has ended
  RowWriter rows;
};

// On the blocking pool: the file's metadata read and its full row queued.
// A failed read keeps the placeholder (the file still counts as imported);
// a read that throws ends the file's task abnormally once its placeholder
// is in.
void read_file(ImportState& state, const std::shared_ptr<FileRows>& file) {
  const std::string& path = file->placeholder.filepath;
  std::optional<NewFileRecord> full;
  try {
    auto fields = state.read(path);
    if (fields) full = import_row(path, *fields);
  } catch (...) {
    file->abnormal = true;
    full.reset();
  }
  state.rows.queue_full(file, std::move(full));
}

// One of the import's kImportConcurrency runners. Each takes the next path
// of the list until none is left, so files start in list order and at most
// that many are in work at once, while the call holds one task frame per
// runner rather than one per file (a list may name a million files). A
// file's task: its placeholder queued, its read queued for the import's read
// loops at once, then one wait for the file's rows.
// No temporaries inside the co_await expressions: g++ 12 may destroy those twice.
awaitable<void> run_file_tasks(std::shared_ptr<ImportState> state) {
  for (std::size_t i; (i = state->next.fetch_add(1)) < state->paths.size();) {
    Result<void> outcome;
    try {
      auto file = std::make_shared<FileRows>(std::string(state->paths[i]));
      state->rows.queue_placeholder(file);
      state->reads.push(state, file);
      auto waiting = state->rows.wait(file);
      outcome = co_await std::move(waiting);
      // A file task that ends abnormally sends no progress and is not counted.
      if (file->abnormal) continue;
    } catch (...) {
      continue;
    }
    state->progress.count_finished_file(state->events);
    if (outcome.ok()) state->imported.fetch_add(1);
  }
}

// The import's row writer; it holds the state until it ends.
awaitable<void> write_rows(std::shared_ptr<ImportState> state) { co_await state->rows.run(); }

}  // namespace

void set_before_import_group_for_tests(void (*hook)(Database& database)) { before_group_hook = hook; }

awaitable<Result<ImportSummary>> import_image_files(TextList paths, MetadataReader read, EventSink& events) {
  {
    auto database = co_await DATABASE.lock();
    if (auto recreated = recreate_files_table(*database); !recreated)
      co_return std::move(recreated).take_error();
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
