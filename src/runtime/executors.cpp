#include "runtime/executors.h"

#include <sched.h>

#include <exception>
#include <thread>

#include "runtime/log.h"

// Threads beyond the usable processors only take turns, and each turn is a
// wake-up.
unsigned usable_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

asio::thread_pool& worker_pool() {
  // Leaked on purpose: the process exits without joining background work.
  static auto* pool = new asio::thread_pool(usable_processors());
  return *pool;
}

asio::thread_pool& blocking_pool() {
  static auto* pool = new asio::thread_pool(kBlockingPoolThreads);
  return *pool;
}

void spawn_detached(awaitable<void> task) {
  asio::co_spawn(worker_pool(), std::move(task), [](std::exception_ptr error) {
    if (!error) return;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      log_error(e.what());
    } catch (...) {
      log_error("background task ended abnormally");
    }
  });
}
