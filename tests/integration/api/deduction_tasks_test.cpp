// The detached deduction tasks and the version commands, through the real
// API_SERVICE and dispatcher, against the process-wide fake service.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "async_test.h"
#include "command_client.h"
#include "core/app_settings.h"
#include "core/state_objects.h"
#include "fake_service.h"
#include "services/api_service.h"
#include "services/fee_deductions.h"

namespace {

const std::string kTaskSentinel = "SENTINEL-TOKEN-77d0e";

class ServiceTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = &shared_fake_service();
    service_->reset();
    run_on_workers([]() -> awaitable<void> {
      auto api = co_await API_SERVICE.lock();
      co_await api->set_auth_token(kTaskSentinel);
    }());
    log_.emplace();
  }
  void TearDown() override { EXPECT_EQ(log_->all().find(kTaskSentinel), std::string::npos) << log_->all(); }

  // Waits until the detached work has printed `count` lines on `stream`.
  bool wait_for_lines(bool out, std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if ((out ? log_->out() : log_->err()).size() >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  // The lines printed since the last call (both streams).
  std::pair<std::vector<std::string>, std::vector<std::string>> new_lines() {
    auto out = log_->out();
    auto err = log_->err();
    std::pair<std::vector<std::string>, std::vector<std::string>> lines{
        {out.begin() + static_cast<long>(out_mark_), out.end()}, {err.begin() + static_cast<long>(err_mark_), err.end()}};
    out_mark_ = out.size();
    err_mark_ = err.size();
    return lines;
  }

  // A closed port on loopback: sending there fails at once.
  static std::string unreachable_base_url() { return "https://127.0.0.1:1"; }

  FakeService* service_ = nullptr;
  std::size_t out_mark_ = 0;
  std::size_t err_mark_ = 0;
  std::optional<CapturedLog> log_;  // from the end of SetUp
};

TEST_F(ServiceTasksTest, NormalDeductionLinesOnSuccessAndFailure) {
  spawn_detached(background_deduct_normal("42", "a.jpg", service_->base_url()));
  ASSERT_TRUE(wait_for_lines(true, 2));
  EXPECT_EQ(log_->out(), (std::vector<std::string>{"[DEBUG] Background: starting deductions for user: 42, file: a.jpg",
                                                  "[DEBUG] Background: deductions inserted successfully"}));
  ASSERT_TRUE(wait_for_lines(false, 3));
  EXPECT_EQ(log_->err()[2], "[DEBUG deduct_normal] Response status: 200 OK");
  auto seen = service_->server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"filename":"a.jpg","userid":"42"})");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kTaskSentinel);

  spawn_detached(background_deduct_normal("42", "b.jpg", unreachable_base_url()));
  ASSERT_TRUE(wait_for_lines(true, 4));
  EXPECT_TRUE(log_->out()[3].starts_with("[DEBUG] Background: deductions failed: error sending request for url ("))
      << log_->out()[3];
}

TEST_F(ServiceTasksTest, QuietDeductionsLeaveOnlyTheRequestLines) {
  struct Task {
    awaitable<void> (*start)(std::string, std::string, std::string);
    std::string path;
  };
  const Task tasks[] = {
      {&background_deduct_getty, "/api/client_insertdeductions_getty"},
      {&background_deduct_prompt, "/api/client_insertdeductions_prompt"},
      {&background_deduct_normal_enhanced, "/api/client_insertNormalEnhancedDeductions"},
      {&background_deduct_getty_enhanced, "/api/client_insertdeductions_getty_enhanced"},
  };
  for (std::size_t i = 0; i < std::size(tasks); ++i) {
    spawn_detached(tasks[i].start("7", "p.png", service_->base_url()));
    ASSERT_TRUE(service_->server().wait_for_requests(i + 1));
    EXPECT_EQ(service_->server().requests().back().path(), tasks[i].path);
  }
  ASSERT_TRUE(wait_for_lines(false, 12));
  // A failed getty deduction: the two request lines, no status line, nothing on stdout.
  spawn_detached(background_deduct_getty("7", "p.png", unreachable_base_url()));
  ASSERT_TRUE(wait_for_lines(false, 14));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto err = log_->err();
  ASSERT_EQ(err.size(), 14u);
  EXPECT_EQ(err[12], "[DEBUG deduct_getty] Sending request to: " + unreachable_base_url() +
                         "/api/client_insertdeductions_getty");
  EXPECT_EQ(err[13], "[DEBUG deduct_getty] userid: 7, filename: p.png");
  EXPECT_TRUE(log_->out().empty());
}

TEST_F(ServiceTasksTest, BatchDeductChoosesByMethod) {
  struct Case {
    int32_t method;
    std::string path;  // empty: nothing sent
    std::string name;
  };
  const Case cases[] = {
      {0, "/api/client_insertdeductions", "deduct_normal"},
      {1, "/api/client_insertdeductions_getty", "deduct_getty"},
      {2, "/api/client_insertdeductions_prompt", "deduct_prompt"},
      {3, "/api/client_insertNormalEnhancedDeductions", "deduct_normal_enhanced"},
      {4, "/api/client_insertdeductions_getty_enhanced", "deduct_getty_enhanced"},
      {5, "", ""},
      {-1, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    service_->server().reset();
    // Any HTTP status counts as done.
    service_->server().script(c.path, FakeReply::text(500, "oops"));
    new_lines();
    run_on_workers(batch_deduct("42", "x.jpg", service_->base_url(), c.method));
    const auto [out, err] = new_lines();
    std::vector<std::string> expected = {"[DEBUG] Batch deduct: method=" + std::to_string(c.method) +
                                         ", user=42, file=x.jpg"};
    if (!c.path.empty()) expected.push_back("[DEBUG] Batch " + c.name + " success");
    EXPECT_EQ(out, expected);
    auto seen = service_->server().requests();
    if (c.path.empty()) {
      EXPECT_TRUE(seen.empty());
      EXPECT_TRUE(err.empty());
    } else {
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].path(), c.path);
      ASSERT_EQ(err.size(), 3u);
      EXPECT_EQ(err[2], "[DEBUG " + c.name + "] Response status: 500 Internal Server Error");
    }
  }
  run_on_workers(batch_deduct("42", "x.jpg", unreachable_base_url(), 1));
  const auto [out, err] = new_lines();
  ASSERT_EQ(out.size(), 2u);
  EXPECT_TRUE(out[1].starts_with("[DEBUG] Batch deduct_getty error: error sending request")) << out[1];
}

TEST_F(ServiceTasksTest, DeductionsGoOneAtATimeInStartOrderAheadOfALaterBalance) {
  service_->server().route("/api/client_insertdeductions", [](const RecordedRequest&) {
    FakeReply reply = FakeReply::json_body(200, {{"status", 200}, {"message", "ok"}});
    reply.delay = std::chrono::milliseconds(15);
    return reply;
  });
  // While the test holds API_SERVICE every task queues for it; a strand
  // starts them in order, so each reaches the lock in its start order.
  auto held = run_on_workers(API_SERVICE.lock());
  auto strand = asio::make_strand(worker_pool());
  constexpr int kDeductions = 10;
  for (int i = 0; i < kDeductions; ++i) {
    asio::co_spawn(strand, background_deduct_normal("42", "f" + std::to_string(i) + ".jpg", service_->base_url()),
                   asio::detached);
  }
  std::promise<Result<BalanceData>> balance;
  asio::co_spawn(
      strand,
      [&]() -> awaitable<void> {
        auto api = co_await API_SERVICE.lock();
        balance.set_value(co_await api->get_balance());
      },
      asio::detached);
  std::promise<void> queued;
  asio::post(strand, [&] { queued.set_value(); });
  queued.get_future().wait();
  EXPECT_TRUE(service_->server().requests().empty());
  { auto release = std::move(held); }

  auto outcome = balance.get_future().get();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  auto seen = service_->server().requests();
  ASSERT_EQ(seen.size(), kDeductions + 1u);
  for (int i = 0; i < kDeductions; ++i) {
    EXPECT_EQ(seen[i].body, R"({"filename":"f)" + std::to_string(i) + R"(.jpg","userid":"42"})");
  }
  EXPECT_EQ(seen.back().path(), FakeService::kBalance);
  EXPECT_EQ(service_->server().max_requests_in_flight(), 1);
}

TEST_F(ServiceTasksTest, AppVersionCommand) {
  auto reply = call_command("get_app_version");
  ASSERT_TRUE(reply.ok()) << reply.error.value_or("");
  EXPECT_EQ(reply.value->dump(), "\"1.0.9\"");
}

TEST_F(ServiceTasksTest, ClientVersionCommand) {
  struct Case {
    std::optional<FakeReply> reply;  // absent: the default answer (1.0.9)
    std::string latest;
    bool newer;
  };
  auto version_reply = [](const json& version) {
    return FakeReply::json_body(200, FakeService::ok_envelope({{"latestclientversion", version}}));
  };
  FakeReply closed;
  closed.close_without_reply = true;
  const Case cases[] = {
      {std::nullopt, "1.0.9", false},
      {version_reply("1.0.10"), "1.0.10", true},
      {version_reply("1.0.9.1"), "1.0.9.1", false},
      {version_reply("2.0.0"), "2.0.0", true},
      {version_reply(2), "1.0.9", false},
      {FakeReply::json_body(200, {{"status", 500}, {"message", "x"}, {"data", {{"latestclientversion", "9.9"}}}}),
       "1.0.9", false},
      {FakeReply::text(200, "<html>"), "1.0.9", false},
      {closed, "1.0.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.latest);
    if (c.reply) service_->server().script(FakeService::kLatestVersion, *c.reply);
    new_lines();
    auto reply = call_command("client_version");
    ASSERT_TRUE(reply.ok()) << reply.error.value_or("");
    EXPECT_EQ(to_compact_text(*reply.value), R"({"appVersion":"1.0.9","isNewVersion":)" +
                                                 std::string(c.newer ? "true" : "false") +
                                                 R"(,"latestclientversion":")" + c.latest + "\"}");
    const auto [out, err] = new_lines();
    EXPECT_TRUE(out.empty() && err.empty());
  }
  for (const auto& r : service_->server().requests()) EXPECT_EQ(r.header_count("Authorization"), 0u);
}

TEST(ServiceUnavailable, EveryServiceTaskFailsWhileOthersGoOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        app_settings().extra_ca_file = "/nonexistent/ca.pem";
        auto first = call_command("client_version");
        auto second = call_command("client_version");
        const bool failed_twice = !first.ok() && !second.ok() &&
                                  first.error->starts_with("Failed to create HTTP client: ") &&
                                  *first.error == *second.error;
        auto version = call_command("get_app_version");
        std::exit(failed_twice && version.ok() ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
