// The two thread pools of the process.
//
// worker_pool(): one thread per logical processor; every command and
// background task is a coroutine on it. blocking_pool(): a fixed pool for the
// metadata library's file work, so that slow disks never starve the workers.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace asio = boost::asio;
template <typename T = void>
using awaitable = asio::awaitable<T>;

asio::thread_pool& worker_pool();
asio::thread_pool& blocking_pool();

inline constexpr int kBlockingPoolThreads = 32;

// Runs `work` on the blocking pool and resumes the caller on its own
// executor with the result. Exceptions thrown by `work` are rethrown here.
template <typename F>
auto run_blocking(F work) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  // A named local, not a temporary: g++ 12 may destroy a lambda temporary
  // inside a co_await expression twice.
  auto task = [work = std::move(work)]() mutable -> awaitable<R> { co_return work(); };
  co_return co_await asio::co_spawn(blocking_pool().get_executor(), std::move(task), asio::use_awaitable);
}

// Starts a task on the worker pool without keeping a handle to it. An
// exception that escapes the task is logged to the error stream.
void spawn_detached(awaitable<void> task);
