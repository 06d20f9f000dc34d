// Helpers for driving coroutines from GoogleTest and capturing log lines.
#pragma once

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/executors.h"
#include "runtime/log.h"

// Runs `task` on the worker pool and blocks the test thread until it ends.
// Rethrows what the task threw. T need not be default-constructible.
template <typename T>
T run_on_workers(awaitable<T> task) {
  std::promise<std::optional<T>> done;
  auto future = done.get_future();
  auto wrapped = [](awaitable<T> inner) -> awaitable<std::optional<T>> { co_return co_await std::move(inner); };
  asio::co_spawn(worker_pool(), wrapped(std::move(task)), [&done](std::exception_ptr error, auto... value) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value(std::move(value)...);
    }
  });
  return *future.get();
}

inline void run_on_workers(awaitable<void> task) {
  std::promise<void> done;
  auto future = done.get_future();
  asio::co_spawn(worker_pool(), std::move(task), [&done](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  future.get();
}

// Captures every log line while alive; restores the default sinks after.
class CapturedLog {
 public:
  CapturedLog() {
    set_log_sinks([this](std::string_view line) { add(out_, line); },
                  [this](std::string_view line) { add(err_, line); });
  }
  ~CapturedLog() { set_log_sinks({}, {}); }

  std::vector<std::string> out() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> err() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // Every line of both streams, for "never printed" checks.
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : out_) text += line + "\n";
    for (const auto& line : err_) text += line + "\n";
    return text;
  }

 private:
  void add(std::vector<std::string>& lines, std::string_view line) {
    std::lock_guard lock(mutex_);
    lines.emplace_back(line);
  }
  mutable std::mutex mutex_;
  std::vector<std::string> out_;
  std::vector<std::string> err_;
};
