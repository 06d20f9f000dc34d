/*
 * Checks that a StateObject runs its creation function once, whether that succeeds under
 * concurrent first use or fails. Each use goes through lock(), awaited in a coroutine that
 * run_on_workers waits for.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "async_test.h"
#include "core/state_object.h"

namespace {

// The counter is deliberately not atomic: the object's lock alone has to keep increments apart.
struct Payload {
  int value = 0;
};

TEST(StateObject, ConcurrentFirstUseCreatesOnce) {
  std::atomic<int> created = 0;
  StateObject<Payload> object([&]() -> Result<std::unique_ptr<Payload>> {
    ++created;
    // Keeps the creation going long enough for other threads to arrive in the middle of it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_unique<Payload>();
  });
  std::vector<std::future<void>> users;
  for (int i = 0; i < 16; ++i) {
    users.push_back(std::async(std::launch::async, [&] {
      run_on_workers([&]() -> awaitable<void> {
        auto payload = co_await object.lock();
        ++payload->value;
      }());
    }));
  }
  for (auto& user : users) user.get();
  EXPECT_EQ(created.load(), 1);
  int total = run_on_workers([&]() -> awaitable<int> { co_return (co_await object.lock())->value; }());
  // 16 means that no increment was lost and that all users reached the same payload.
  EXPECT_EQ(total, 16);
}

TEST(StateObject, FailedCreationIsPermanentAndNotRetried) {
  std::atomic<int> attempts = 0;
  StateObject<Payload> object([&]() -> Result<std::unique_ptr<Payload>> {
    ++attempts;
    return fail("Failed to initialize database");
  });
  CapturedLog log;
  for (int i = 0; i < 3; ++i) {
    try {
      run_on_workers([&]() -> awaitable<void> { auto payload = co_await object.lock(); }());
      ADD_FAILURE() << "lock of a failed object returned";
    } catch (const StateObjectUnavailable& e) {
      EXPECT_STREQ(e.what(), "Failed to initialize database");
    }
  }
  EXPECT_EQ(attempts.load(), 1);
  // Three locks give one attempt but three error lines: the failure is logged at each use, not
  // just at the creation.
  EXPECT_EQ(log.err().size(), 3u);
}

}  // namespace
