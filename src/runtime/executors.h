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

// The logical processors this process may run on (taskset, cgroups), which
// can be fewer than the machine has. The worker pool has one thread each.
unsigned usable_processors();

namespace executors_detail {
// A coroutine that owns `work` as a parameter (copied into its frame). GCC 12
// mishandles coroutine lambdas with init-captures (their captures can be
// destroyed twice), so no lambda coroutine carries the work.
template <typename F>
auto invoke_on_pool(F work) -> awaitable<std::invoke_result_t<F>> {
  co_return work();
}
}  // namespace executors_detail

// Runs `work` on the blocking pool and resumes the caller on its own
// executor with the result. Exceptions thrown by `work` are rethrown here.
template <typename F>
auto run_blocking(F work) -> awaitable<std::invoke_result_t<F>> {
  co_return co_await asio::co_spawn(blocking_pool().get_executor(),
                                    executors_detail::invoke_on_pool(std::move(work)), asio::use_awaitable);
}

// Starts a task on the worker pool without keeping a handle to it. An
// exception that escapes the task is logged to the error stream.
void spawn_detached(awaitable<void> task);
