/*
 * Runs coroutines against AsyncMutex and AsyncSemaphore and checks arrival order, waiting without
 * blocking a thread, release on an exception, and the limit on permits. Detached coroutines
 * capture the test's locals by reference, so a promise holds the test thread back until they are
 * done with them. The last use of a lock or semaphore therefore has to come before the count that
 * fulfils the promise.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <mutex>
#include <vector>

#include "async_test.h"
#include "runtime/async_semaphore.h"

namespace {

using namespace std::chrono_literals;

// Suspends the coroutine and leaves its thread free for others, which std::this_thread::sleep_for
// would not do.
awaitable<void> sleep_for(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(AsyncMutex, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex mutex;
  std::mutex order_mutex;
  std::vector<int> order;
  std::promise<void> all_done;
  std::atomic<int> remaining = 20;

  // Hold the lock while the others queue, one at a time, so arrival order is known.
  auto first = run_on_workers([&]() -> awaitable<AsyncMutex::Guard> { co_return co_await mutex.lock(); }());
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value, as the loop moves on. The wait after each spawn lasts until
    // i + 1 coroutines are queued, so number i is in line before number i + 1 starts.
    asio::co_spawn(
        worker_pool(),
        [&, i]() -> awaitable<void> {
          {
            auto guard = co_await mutex.lock();
            // A plain mutex guards the vector, so the recording does not depend on the lock under
            // test.
            std::lock_guard lock(order_mutex);
            order.push_back(i);
          }
          // Only after the guard has released: once the test thread wakes it
          // returns, and the mutex on its stack is gone.
          if (--remaining == 0) all_done.set_value();
        },
        asio::detached);
    while (mutex.waiting() != static_cast<size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // Until here all 20 are queued behind this guard; releasing it lets them through one after
  // another.
  first.release();
  all_done.get_future().wait();
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(order, expected);
}

TEST(AsyncMutex, WaitingDoesNotOccupyTheThread) {
  // One thread only: if waiting blocked it, the holder could never release.
  asio::thread_pool single(1);
  AsyncMutex mutex;
  std::atomic<bool> other_task_ran = false;
  std::promise<void> done;
  asio::co_spawn(
      single,
      [&]() -> awaitable<void> {
        // Holds the lock while two more coroutines are queued on the same single thread. During
        // the sleep below, one waits for the lock and the other sets its flag; when this coroutine
        // ends, the guard frees the lock and the waiter fulfils the promise.
        auto guard = co_await mutex.lock();
        asio::co_spawn(
            single,
            [&]() -> awaitable<void> {
              auto second = co_await mutex.lock();
              done.set_value();
            },
            asio::detached);
        asio::co_spawn(
            single,
            [&]() -> awaitable<void> {
              other_task_ran = true;
              co_return;
            },
            asio::detached);
        co_await sleep_for(50ms);
        EXPECT_TRUE(other_task_ran.load());
      },
      asio::detached);
  EXPECT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
  // Joined before the locals go: the mutex is declared after the pool and would be destroyed
  // before it.
  single.join();
}

TEST(AsyncMutex, AnExceptionWhileHoldingReleasesTheLock) {
  AsyncMutex mutex;
  EXPECT_THROW(run_on_workers([&]() -> awaitable<void> {
                 auto guard = co_await mutex.lock();
                 throw std::runtime_error("fails while holding");
               }()),
               std::runtime_error);
  // A lock still held after the exception would keep this call from returning.
  bool locked_again = run_on_workers([&]() -> awaitable<bool> {
    auto guard = co_await mutex.lock();
    co_return true;
  }());
  EXPECT_TRUE(locked_again);
}

TEST(AsyncSemaphore, NeverLetsMoreThanItsPermitsIn) {
  AsyncSemaphore semaphore(3);
  std::atomic<int> inside = 0, most = 0, finished = 0;
  std::promise<void> done;
  for (int i = 0; i < 30; ++i) {
    asio::co_spawn(
        worker_pool(),
        [&]() -> awaitable<void> {
          auto permit = co_await semaphore.acquire();
          int now = ++inside;
          int seen = most.load();
          // Raises the maximum without losing another thread's update. With now = 3 and seen = 1,
          // if another thread stores 2 first, the exchange fails, loads 2 into seen, and 3 > 2
          // tries again.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
          co_await sleep_for(2ms);
          // Counted out before the permit is released; the other way round, a newcomer could count
          // itself in too early and make 4 of a correct 3.
          --inside;
          // Released by hand, because the thirtieth count wakes the test thread, whose return
          // destroys the semaphore.
          permit.release();
          if (++finished == 30) done.set_value();
        },
        asio::detached);
  }
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_LE(most.load(), 3);
  EXPECT_GE(most.load(), 1);
}

}  // namespace
