// FIFO asynchronous semaphore and mutex for coroutines on the worker pool.
//
// A waiting coroutine is suspended, never blocking its thread; permits are
// handed to waiters strictly in the order in which they asked. A permit
// released by a guard goes straight to the next waiter.
#pragma once

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "runtime/executors.h"

class AsyncSemaphore {
 public:
  // Releases its permit when destroyed. Movable, not copyable.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    // Gives the permit back early; the guard is empty afterwards.
    void release() {
      if (owner_) std::exchange(owner_, nullptr)->release_one();
    }

   private:
    AsyncSemaphore* owner_ = nullptr;
  };

  explicit AsyncSemaphore(std::size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;

  // Waits for a permit (FIFO) and returns its guard.
  awaitable<Permit> acquire() {
    if (!try_take()) {
      co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(
          [this](auto handler) { enqueue(std::move(handler)); }, asio::use_awaitable);
    }
    co_return Permit(this);
  }

  // Number of coroutines waiting now (for tests and diagnostics).
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

 private:
  bool try_take() {
    std::lock_guard lock(mutex_);
    if (available_ == 0 || !waiters_.empty()) return false;
    --available_;
    return true;
  }

  template <typename Handler>
  void enqueue(Handler handler) {
    auto shared = std::make_shared<Handler>(std::move(handler));
    std::unique_lock lock(mutex_);
    if (available_ > 0 && waiters_.empty()) {
      // A permit came back between try_take and here.
      --available_;
      lock.unlock();
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared] { (*shared)(); });
      return;
    }
    waiters_.push_back([shared] {
      auto executor = asio::get_associated_executor(*shared);
      asio::post(executor, [shared] { (*shared)(); });
    });
  }

  void release_one() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      wake = std::move(waiters_.front());
      waiters_.pop_front();
    }
    wake();
  }

  mutable std::mutex mutex_;
  std::size_t available_;
  std::deque<std::function<void()>> waiters_;
};

// One holder at a time, FIFO. `co_await mutex.lock()` gives a guard that
// unlocks when it goes out of scope, also when an exception leaves it.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  AsyncMutex() : semaphore_(1) {}
  awaitable<Guard> lock() { return semaphore_.acquire(); }
  std::size_t waiting() const { return semaphore_.waiting(); }

 private:
  AsyncSemaphore semaphore_;
};
