// StateObject<T>: one process-wide payload behind a FIFO asynchronous mutex,
// created on first lock.
//
// Creation happens exactly once, even when several tasks reach the object at
// the same moment. A creation that fails leaves the object failed for the rest
// of the run: every lock, then and later, logs the failure to the error stream
// and throws StateObjectUnavailable, which ends only the reaching task (the
// command boundary turns it into the call's rejection). Nothing retries.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "runtime/async_semaphore.h"
#include "runtime/log.h"
#include "utils/result.h"

class StateObjectUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

template <typename T>
class StateObject {
 public:
  // The factory builds the payload or gives the failure text. It runs once.
  using Factory = std::function<Result<std::unique_ptr<T>>()>;

  // Access to the payload while the lock is held; unlocks when destroyed.
  class Guard {
   public:
    Guard(T* payload, AsyncMutex::Guard lock) : payload_(payload), lock_(std::move(lock)) {}
    T& operator*() const { return *payload_; }
    T* operator->() const { return payload_; }

   private:
    T* payload_;
    AsyncMutex::Guard lock_;
  };

  explicit StateObject(Factory factory) : factory_(std::move(factory)) {}
  StateObject(const StateObject&) = delete;
  StateObject& operator=(const StateObject&) = delete;

  // Creates the payload on first use, then waits (FIFO) for the lock.
  // Throws StateObjectUnavailable when the payload could not be built.
  awaitable<Guard> lock() {
    T* payload = ensure_created();
    auto held = co_await mutex_.lock();
    co_return Guard(payload, std::move(held));
  }

 private:
  enum class Stage { kAbsent, kReady, kFailed };

  T* ensure_created() {
    std::lock_guard lock(create_mutex_);
    if (stage_ == Stage::kAbsent) {
      auto built = factory_();
      if (built) {
        // Never destroyed: the object lives until the process ends.
        payload_ = built.value().release();
        stage_ = Stage::kReady;
      } else {
        failure_ = built.error();
        stage_ = Stage::kFailed;
      }
    }
    if (stage_ == Stage::kFailed) {
      log_error(failure_);
      throw StateObjectUnavailable(failure_);
    }
    return payload_;
  }

  Factory factory_;
  std::mutex create_mutex_;
  Stage stage_ = Stage::kAbsent;
  T* payload_ = nullptr;
  std::string failure_;
  AsyncMutex mutex_;
};
