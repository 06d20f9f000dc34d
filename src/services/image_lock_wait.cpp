#include "services/image_lock_wait.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <optional>

#include "velunari/metadata_io.h"
#include "velunari/text.h"

namespace {

using Clock = std::chrono::steady_clock;
using LockTry = velunari::MetaResult<std::optional<velunari::WriteLock>> (*)(const std::string& path);

// A holder's release is noticed within this.
constexpr std::chrono::milliseconds kLongestPause{20};

awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_lock(std::string path, LockDeadline deadline,
                                                                   LockTry try_lock) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::chrono::milliseconds pause{1};
  while (true) {
    const auto now = Clock::now();
    if (now >= deadline)
      co_return velunari::MetaError::with_text(velunari::MetaErrorKind::Locked, velunari::utf8_lossy(path));
    timer.expires_after(std::min<Clock::duration>(pause, deadline - now));
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, kLongestPause);
    // The try touches the folder (it may create the lock file): file work,
    // so on the blocking pool, where it takes a thread only for itself.
    using Tried = std::optional<velunari::MetaResult<std::optional<velunari::WriteLock>>>;
    auto attempt = [&path, try_lock]() -> Tried { return try_lock(path); };
    Tried taken = co_await run_blocking(std::move(attempt));
    if (!taken->ok()) co_return std::move(*taken).error();
    if (**taken) co_return std::move(***taken);
  }
}

velunari::MetaResult<std::optional<velunari::WriteLock>> try_write_lock(const std::string& path) {
  return velunari::try_lock_for_write(path);
}

velunari::MetaResult<std::optional<velunari::WriteLock>> try_image_lock(const std::string& path) {
  return velunari::WriteLock::try_acquire(path);
}

}  // namespace

LockDeadline write_lock_deadline() { return Clock::now() + velunari::write_lock_wait(); }

awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_write_lock(std::string path,
                                                                         LockDeadline deadline) {
  return wait_for_lock(std::move(path), deadline, &try_write_lock);
}

awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_image_lock(std::string path,
                                                                         LockDeadline deadline) {
  return wait_for_lock(std::move(path), deadline, &try_image_lock);
}
