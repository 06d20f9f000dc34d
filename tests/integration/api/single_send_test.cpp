// Every service request reaches the service at most once: on a kept
// connection that the service closes after reading a request, without a reply,
// the request fails instead of going out again on a new connection. Through
// the real API_SERVICE client and the sign-in command, against the
// process-wide fake service on loopback HTTPS.
#include <gtest/gtest.h>

#include <functional>

#include "async_test.h"
#include "command_client.h"
#include "core/app_settings.h"
#include "core/state_objects.h"
#include "fake_service.h"
#include "services/api_service.h"
#include "test_ca.h"

namespace {

class SingleSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = &shared_fake_service();
    service_->reset();
    folder_ = make_unique_temp_folder("tfb-single-send");
    app_settings().app_data_dir = folder_;  // where a sign-in may keep its token
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  // A request that opens (or reuses) the kept connection.
  void open_connection() {
    auto version = run_on_workers([]() -> awaitable<Result<std::string>> {
      auto api = co_await API_SERVICE.lock();
      co_return co_await api->get_latest_client_version();
    }());
    ASSERT_TRUE(version.ok()) << version.error();
  }

  FakeService* service_ = nullptr;
  std::filesystem::path folder_;
};

// What each operation answers: the error text when it failed.
using Operation = std::function<std::optional<std::string>()>;

std::optional<std::string> sign_in() {
  auto reply = call_command(
      "login", {{"credentials", {{"email", "user@example.com"}, {"password", "correct horse"}}}});
  if (!reply.ok()) return *reply.error;
  if (reply.value->value("success", false)) return std::nullopt;
  return reply.value->value("message", reply.value->dump());
}

std::optional<std::string> balance() {
  auto result = run_on_workers([]() -> awaitable<Result<BalanceData>> {
    auto api = co_await API_SERVICE.lock();
    co_return co_await api->get_balance();
  }());
  return result.ok() ? std::nullopt : std::optional(result.error());
}

std::optional<std::string> deduction(Deduction kind) {
  auto result = run_on_workers([](Deduction kind) -> awaitable<Result<void>> {
    auto api = co_await API_SERVICE.lock();
    co_return co_await api->deduct(kind, api->base_url(), "42", "photo.jpg");
  }(kind));
  return result.ok() ? std::nullopt : std::optional(result.error());
}

TEST_F(SingleSendTest, ReusedConnectionClosedWithoutReplyIsNotResent) {
  struct Case {
    std::string path;
    Operation operation;
  };
  const Case cases[] = {
      {FakeService::kLogin, sign_in},
      {FakeService::kBalance, balance},
      {"/api/client_insertdeductions", [] { return deduction(Deduction::kNormal); }},
      {"/api/client_insertdeductions_getty", [] { return deduction(Deduction::kGetty); }},
      {"/api/client_insertdeductions_prompt", [] { return deduction(Deduction::kPrompt); }},
      {"/api/client_insertdeductions_getty_enhanced", [] { return deduction(Deduction::kGettyEnhanced); }},
      {"/api/client_insertNormalEnhancedDeductions", [] { return deduction(Deduction::kNormalEnhanced); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    service_->reset();
    open_connection();
    FakeReply closing;
    closing.close_without_reply = true;
    service_->server().script(c.path, closing);

    const auto failure = c.operation();
    EXPECT_EQ(service_->server().requests_to(c.path).size(), 1u);
    ASSERT_TRUE(failure.has_value()) << "the request succeeded, so it went out again";
    // The client's error text (the sign-in puts its own prefix before it).
    EXPECT_NE(failure->find("error sending request for url (" + service_->base_url() + c.path + "): "),
              std::string::npos)
        << *failure;

    const auto seen = service_->server().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].path(), c.path);
    EXPECT_EQ(seen[1].connection, seen[0].connection) << "the request must travel on the kept connection";

    // The next request goes out on a new connection and succeeds.
    EXPECT_EQ(c.operation(), std::nullopt);
    EXPECT_EQ(service_->server().requests_to(c.path).size(), 2u);
  }
}

TEST_F(SingleSendTest, KeptConnectionIsStillReused) {
  for (int i = 0; i < 3; ++i) EXPECT_EQ(balance(), std::nullopt);
  EXPECT_EQ(deduction(Deduction::kNormal), std::nullopt);
  const auto seen = service_->server().requests();
  ASSERT_EQ(seen.size(), 4u);
  for (const auto& request : seen) EXPECT_EQ(request.connection, seen[0].connection) << request.target;
}

}  // namespace
