#include "services/image_lock_wait.h"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <functional>
#include <memory>
#include <optional>

#include "velunari/metadata_io.h"
#include "velunari/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using velunari::MetaResult;
using velunari::WriteLock;
using velunari::WriteLockWaiter;
using JoinLine = MetaResult<WriteLockWaiter> (*)(const std::string& path,
                                                 std::chrono::system_clock::time_point since,
                                                 std::function<void()> wake);

MetaResult<WriteLockWaiter> join_write_line(const std::string& path,
                                            std::chrono::system_clock::time_point since,
                                            std::function<void()> wake) {
  return velunari::join_line_for_write(path, since, std::move(wake));
}

// The timer a waiter sleeps on, and whether its line woke it meanwhile.
// Touched only on the waiter's strand.
struct Wakeup {
  explicit Wakeup(const asio::any_io_executor& strand) : timer(strand) {}
  asio::steady_timer timer;
  bool woken = false;
};

// The wait itself, on a strand of its own so that the line's wake call
// (any thread) and the loop never touch the timer at once. Always answers
// (an optional only because co_spawn's results must be default-constructible).
awaitable<std::optional<MetaResult<WriteLock>>> wait_in_line(std::string path, LockWaitSpan span,
                                                             JoinLine join) {
  const asio::any_io_executor strand = co_await asio::this_coro::executor;
  auto wakeup = std::make_shared<Wakeup>(strand);
  std::function<void()> wake = [wakeup, strand] {
    asio::post(strand, [wakeup] {
      wakeup->woken = true;
      wakeup->timer.cancel();
    });
  };
  // Other processes order waiters by the wall clock.
  const auto since =
      std::chrono::system_clock::now() -
      std::chrono::duration_cast<std::chrono::system_clock::duration>(Clock::now() - span.since);
  // Joining and trying touch the folder (the lock and marker files, the
  // links): file work, so on the blocking pool, where each takes a thread
  // only for itself. The lambdas are named locals (see run_blocking).
  using Joined = std::optional<MetaResult<WriteLockWaiter>>;
  auto joining = [&path, since, &wake, join]() -> Joined { return join(path, since, wake); };
  Joined joined = co_await run_blocking(std::move(joining));
  if (!joined->ok()) co_return MetaResult<WriteLock>(std::move(*joined).error());
  std::optional<WriteLockWaiter> waiter(std::move(*joined).value());

  std::optional<MetaResult<WriteLock>> outcome;
  // No try after the deadline: the wait is counted from the call.
  while (Clock::now() < span.deadline) {
    // Behind others of this process, only their end wakes it.
    Clock::duration pause = span.deadline - Clock::now();
    if (waiter->at_front()) {
      using Tried = std::optional<MetaResult<std::optional<WriteLock>>>;
      auto attempt = [&waiter]() -> Tried { return waiter->try_take(); };
      Tried taken = co_await run_blocking(std::move(attempt));
      if (!taken->ok()) {
        outcome.emplace(std::move(*taken).error());
        break;
      }
      if (**taken) {
        outcome.emplace(std::move(***taken));
        break;
      }
      pause = WriteLockWaiter::kPoll;
    }
    if (!wakeup->woken) {
      wakeup->timer.expires_after(std::min<Clock::duration>(pause, span.deadline - Clock::now()));
      co_await wakeup->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    wakeup->woken = false;
  }
  if (!outcome)
    outcome.emplace(
        velunari::MetaError::with_text(velunari::MetaErrorKind::Locked, velunari::utf8_lossy(path)));
  // Leaving the line may remove this waiter's marker: file work too.
  auto leave = [&waiter] { waiter.reset(); };
  co_await run_blocking(std::move(leave));
  co_return outcome;
}

awaitable<MetaResult<WriteLock>> wait_for_lock(std::string path, LockWaitSpan span, JoinLine join) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto outcome =
      co_await asio::co_spawn(strand, wait_in_line(std::move(path), span, join), asio::use_awaitable);
  co_return std::move(*outcome);
}

}  // namespace

LockWaitSpan write_lock_wait_from_now() {
  const auto now = Clock::now();
  return {now, now + velunari::write_lock_wait()};
}

awaitable<MetaResult<WriteLock>> wait_for_write_lock(std::string path, LockWaitSpan span) {
  return wait_for_lock(std::move(path), span, &join_write_line);
}

awaitable<MetaResult<WriteLock>> wait_for_image_lock(std::string path, LockWaitSpan span) {
  return wait_for_lock(std::move(path), span, &WriteLockWaiter::join);
}
