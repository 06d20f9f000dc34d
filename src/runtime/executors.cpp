#include "runtime/executors.h"

#include <exception>
#include <thread>

#include "runtime/log.h"

asio::thread_pool& worker_pool() {
  // Leaked on purpose: the process exits without joining background work.
  static auto* pool = new asio::thread_pool(std::max(1u, std::thread::hardware_concurrency()));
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
