// Sign-in, sign-out, token check and the account state commands, through the
// dispatcher against the fake service, with a fake credential store and a
// private application-data folder per test.
#include <gtest/gtest.h>

#include <fstream>

#include "app/user_state.h"
#include "async_test.h"
#include "command_client.h"
#include "core/app_settings.h"
#include "core/state_objects.h"
#include "fake_credential_store.h"
#include "fake_service.h"
#include "services/auth_service.h"
#include "test_ca.h"

namespace {

const std::string kPassword = "SENTINEL-PASSWORD-31c";
const std::string kToken = "SENTINEL-TOKEN-8e2f";

FakeCredentialStore& fake_store() {
  static auto* store = new FakeCredentialStore;
  return *store;
}

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = &shared_fake_service();
    service_->reset();
    FakeAccount account;
    account.password = kPassword;
    account.token = kToken;
    service_->set_account(account);
    set_credential_store(&fake_store());
    fake_store().set_failures({});
    folder_ = make_unique_temp_folder("tfb-account");
    app_settings().app_data_dir = folder_;
    log_.emplace();
    // Start-up: the restore task, then a clean slate for the test.
    run_on_workers(restore_session());
    run_on_workers([]() -> awaitable<void> {
      {
        auto auth = co_await AUTH_SERVICE.lock();
        auth->token.reset();
      }
      auto state = co_await USER_STATE.lock();
      *state = UserState{};
    }());
  }
  void TearDown() override {
    const std::string all = log_->all();
    EXPECT_EQ(all.find(kPassword), std::string::npos) << all;
    EXPECT_EQ(all.find(kToken), std::string::npos) << all;
    std::filesystem::remove_all(folder_);
  }

  CommandReply call(const std::string& name, const json& args = json::object()) {
    auto reply = call_command(name, args);
    const std::string shown = reply.ok() ? reply.value->dump() : *reply.error;
    EXPECT_EQ(shown.find(kPassword), std::string::npos) << shown;
    EXPECT_EQ(shown.find(kToken), std::string::npos) << shown;
    return reply;
  }
  CommandReply sign_in() {
    return call("login", {{"credentials", {{"email", "user@example.com"}, {"password", kPassword}}}});
  }
  UserState user_state() {
    return run_on_workers([]() -> awaitable<UserState> {
      auto state = co_await USER_STATE.lock();
      co_return *state;
    }());
  }
  std::optional<std::string> held_token() {
    return run_on_workers([]() -> awaitable<std::optional<std::string>> {
      auto auth = co_await AUTH_SERVICE.lock();
      co_return auth->token;
    }());
  }
  std::string store_file() {
    std::ifstream in(folder_ / "user_state.json");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  FakeService* service_ = nullptr;
  std::filesystem::path folder_;
  std::optional<CapturedLog> log_;
};

TEST_F(AccountCommandsTest, CredentialShapes) {
  const json good = {{"email", "user@example.com"}, {"password", kPassword}};
  for (const json& args : {good, json{{"credentials", good}}, json{{"credentials", {{"credentials", good}}}},
                           json{{"email", good}}}) {
    auto reply = call("login", {{"credentials", args}});
    ASSERT_TRUE(reply.ok()) << *reply.error;
    EXPECT_EQ((*reply.value)["success"], true) << args.dump();
  }
  struct Refusal {
    json args;
    std::string message;  // exact, or a prefix ending in ": "
  };
  const Refusal refusals[] = {
      {json{{"email", "a@b"}}, "Invalid login parameters: "},
      {json{{"email", 5}, {"password", kPassword}}, "Invalid email"},
      {json{{"email", "a@b"}, {"password", 5}}, "Invalid password"},
      {json(nullptr), "Invalid login parameters: "},
      {json::object(), "Invalid login parameters: "},
      {json{{"password", kPassword}}, "Invalid login parameters: "},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.args.dump());
    auto reply = call("login", {{"credentials", r.args}});
    ASSERT_TRUE(reply.ok());
    const json& v = *reply.value;
    EXPECT_EQ(v["errorCode"], "AUTH_INVALID_PARAMS");
    EXPECT_EQ(v["error"], true);
    EXPECT_EQ(v["success"], false);
    const std::string message = v["message"];
    if (r.message.ends_with(": ")) {
      EXPECT_TRUE(message.starts_with(r.message)) << message;
    } else {
      EXPECT_EQ(message, r.message);
    }
  }
  auto missing = call_command("login", json::object());
  ASSERT_FALSE(missing.ok());
}

TEST_F(AccountCommandsTest, SignInStoresTokenStateAndFigures) {
  auto reply = sign_in();
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(reply.value->dump(),
            R"({"balance":1000,"getuncountedfee":12,"isoverdue":false,"single_client_maximum_concurrent_quantity":8,"success":true})");
  EXPECT_EQ(fake_store().secret("user_token"), kToken);
  EXPECT_EQ(held_token(), kToken);
  UserState state = user_state();
  EXPECT_EQ(state.user_id, "42");
  EXPECT_EQ(state.email, "user@example.com");
  EXPECT_EQ(state.selectpagesize, 20);
  EXPECT_FALSE(state.workingDirectory.has_value());
  EXPECT_EQ(state.balance, 1000);
  EXPECT_EQ(state.serverlessurl, "https://127.0.0.1:9/kw");
  EXPECT_NE(store_file().find("\\\"user_id\\\":\\\"42\\\""), std::string::npos) << store_file();

  auto login_request = service_->server().requests_to(FakeService::kLogin).at(0);
  EXPECT_EQ(login_request.body, R"({"email":"user@example.com","password":")" + kPassword + "\"}");
  EXPECT_EQ(login_request.header_count("Authorization"), 0u);
  auto balance_request = service_->server().requests_to(FakeService::kBalance).at(0);
  EXPECT_EQ(balance_request.header("Authorization"), "Bearer " + kToken);
  EXPECT_NE(log_->all().find("[DEBUG] Response text: "), std::string::npos);
}

TEST_F(AccountCommandsTest, SignInRefusedOrAnsweredOddly) {
  auto refused = call("login", {{"credentials", {{"email", "user@example.com"}, {"password", "wrong"}}}});
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused.value)["errorCode"], "AUTH_FAILED");
  EXPECT_EQ((*refused.value)["message"], "登录失败：missing field `token`");
  EXPECT_FALSE(user_state().user_id.has_value());

  // HTTP 500 with a complete reply still signs in.
  service_->server().script(FakeService::kLogin,
                            FakeReply::json_body(500, {{"token", kToken}, {"user", {{"userid", "u-7"}, {"email", "e"}}}}));
  auto odd = sign_in();
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ((*odd.value)["success"], true);
  EXPECT_EQ(user_state().user_id, "u-7");
}

// The reply line of the log hides the token in every form the reply reader
// takes it from; TearDown checks that the sentinel never reached the log.
TEST_F(AccountCommandsTest, SignInLogLineHidesTheTokenInEveryReplyForm) {
  const std::string user = R"({"userid":"u-1","email":"e"})";
  const std::string bodies[] = {
      "[\"" + kToken + "\"," + user + "]",
      "{\"tok\\u0065n\":\"" + kToken + "\",\"user\":" + user + "}",
      "{\"tok\\u0065n\":\"" + kToken + "\",\"user\":" + user + "} trailing",
      "[\"" + kToken + "\"," + user + "",
  };
  for (const auto& body : bodies) {
    log_.emplace();
    service_->server().script(FakeService::kLogin, FakeReply::text(200, body, "application/json"));
    (void)sign_in();
    const std::string all = log_->all();
    EXPECT_NE(all.find("[DEBUG] Response text: "), std::string::npos) << all;
    EXPECT_EQ(all.find(kToken), std::string::npos) << all;
  }
}

TEST_F(AccountCommandsTest, BalanceFailureAfterSignInStillSavesTheState) {
  service_->server().script(FakeService::kBalance, FakeReply::json_body(200, {{"status", 401}, {"message", "nope"}}));
  auto reply = sign_in();
  ASSERT_TRUE(reply.ok());
  EXPECT_EQ(reply.value->dump(), R"({"success":true})");
  EXPECT_EQ(user_state().user_id, "42");
  EXPECT_FALSE(user_state().balance.has_value());
  EXPECT_NE(store_file().find("user@example.com"), std::string::npos);
}

TEST_F(AccountCommandsTest, TokenStorageFailureSignsNobodyIn) {
  fake_store().set_failures({.write = true});
  // The token file's folder cannot be made: a plain file stands in its way.
  std::ofstream(folder_ / "blocker") << "x";
  app_settings().app_data_dir = folder_ / "blocker" / "data";
  auto reply = sign_in();
  ASSERT_FALSE(reply.ok());
  EXPECT_TRUE(reply.error->starts_with("Failed to create directory: ")) << *reply.error;
  EXPECT_FALSE(user_state().user_id.has_value());
  EXPECT_FALSE(held_token().has_value());
}

TEST_F(AccountCommandsTest, SignOutTwiceAndTheAccountCommands) {
  ASSERT_TRUE(sign_in().ok());
  auto user = call("get_user");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(user.value->dump(),
            R"({"email":"user@example.com","enorcn":0,"gettyornormal":0,"keywordsorprompt":0,"selectpagesize":20,"workingDirectory":""})");
  EXPECT_EQ(call("check_overdue").value->dump(), "false");

  FakeAccount account = service_->account();
  account.balance["isoverdue"] = 1;
  account.balance["single_client_maximum_concurrent_quantity"] = 3;
  account.balance["serverlessurl_for_version"] = "  ";
  account.balance["serverlessurl"] = "`https://kw2`";
  service_->set_account(account);
  auto check = call("check_login");
  ASSERT_TRUE(check.ok()) << *check.error;
  EXPECT_EQ(check.value->dump(), R"({"balance":1000,"getuncountedfee":12,"isoverdue":true,"logged_in":true})");
  EXPECT_EQ(user_state().single_client_maximum_concurrent_quantity, 8);  // check_login leaves it
  EXPECT_EQ(user_state().serverlessurl, "https://127.0.0.1:9/kw");       // a blank preferred URL wins there
  EXPECT_EQ(call("check_overdue").value->dump(), "true");
  auto balance = call("get_balance");
  ASSERT_TRUE(balance.ok()) << *balance.error;
  EXPECT_EQ(balance.value->dump(),
            R"({"balance":1000,"getuncountedfee":12,"isoverdue":true,"single_client_maximum_concurrent_quantity":3})");
  EXPECT_EQ(user_state().serverlessurl, "https://kw2");

  for (int i = 0; i < 2; ++i) {
    auto out = call("logout");
    ASSERT_TRUE(out.ok()) << *out.error;
    EXPECT_EQ(out.value->dump(), R"({"success":true})");
  }
  EXPECT_FALSE(fake_store().secret("user_token").has_value());
  EXPECT_EQ(store_file(), "{}");
  EXPECT_EQ(call("check_login").value->dump(), "false");
  EXPECT_EQ(*call("get_balance").error, "No token found");
  EXPECT_EQ(call("check_overdue").value->dump(), "false");
  EXPECT_EQ(call("get_user").value->dump(),
            R"({"email":"User","enorcn":1,"gettyornormal":1,"keywordsorprompt":1,"selectpagesize":10,"workingDirectory":""})");
}

TEST_F(AccountCommandsTest, CheckLoginEdgeStates) {
  // A user id without a token.
  run_on_workers([]() -> awaitable<void> {
    auto state = co_await USER_STATE.lock();
    state->user_id = "";
  }());
  EXPECT_EQ(*call("check_login").error, "No token found");
  EXPECT_TRUE(service_->server().requests().empty());
  // The service unreachable: still signed in, with the client's error.
  ASSERT_TRUE(sign_in().ok());
  FakeReply closed;
  closed.close_without_reply = true;
  // Twice: a reused connection that closes is retried once on a fresh one.
  service_->server().script(FakeService::kBalance, closed);
  service_->server().script(FakeService::kBalance, closed);
  auto check = call("check_login");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ((*check.value)["logged_in"], true);
  EXPECT_TRUE(check.value->value("balance_error", std::string()).starts_with("error sending request")) << check.value->dump();
}

// A repeated member of a service reply fails only among the record's own
// fields; in ignored members and free-form data the last one holds.
TEST_F(AccountCommandsTest, RepeatedMembersOfTheRepliesFailOnlyAsTheRecordsFields) {
  const std::string user = R"({"userid":"u-9","email":"e","prefs":{"a":1,"a":2},"prefs":[]})";
  service_->server().script(
      FakeService::kLogin,
      FakeReply::text(200, R"({"x":{"token":1,"token":2},"token":")" + kToken + R"(","user":)" + user + "}",
                      "application/json"));
  const std::string balance_data =
      R"({"balance":5,"getuncountedfee":0,"isoverdue":0,"single_client_maximum_concurrent_quantity":3,)"
      R"("plan":{"k":1,"k":2}})";
  service_->server().script(
      FakeService::kBalance,
      FakeReply::text(200, R"({"status":200,"message":"","data":)" + balance_data + "}", "application/json"));
  auto signed_in = sign_in();
  ASSERT_TRUE(signed_in.ok());
  EXPECT_EQ((*signed_in.value)["success"], true) << signed_in.value->dump();
  EXPECT_EQ((*signed_in.value)["balance"], 5);
  EXPECT_EQ(user_state().user_id, "u-9");

  service_->server().script(
      FakeService::kBalance,
      FakeReply::text(200, R"({"status":200,"message":"","data":)" + balance_data + "}", "application/json"));
  auto balance = call("get_balance");
  ASSERT_TRUE(balance.ok()) << *balance.error;

  const std::string twice = R"({"token":"a","user":{"userid":1,"email":"e"},"token":"b"})";
  service_->server().script(FakeService::kLogin, FakeReply::text(200, twice, "application/json"));
  auto refused = sign_in();
  ASSERT_TRUE(refused.ok());
  EXPECT_EQ((*refused.value)["message"], "登录失败：duplicate field `token`");

  service_->server().script(
      FakeService::kBalance,
      FakeReply::text(200, R"({"status":200,"message":"","data":{"balance":1,"balance":2}})",
                      "application/json"));
  auto balance_twice = call("get_balance");
  ASSERT_TRUE(balance_twice.error.has_value());
  EXPECT_TRUE(balance_twice.error->starts_with("Failed to parse response: duplicate field `balance`"))
      << *balance_twice.error;
}

// A token that cannot travel in a header is refused by every request that
// would carry it, the same way, and nothing goes out without it or with the
// token held before.
TEST_F(AccountCommandsTest, UnsendableTokenIsRefusedByEveryRequest) {
  const std::string refusal = "Invalid token: it cannot be sent in a request header";
  ASSERT_TRUE(sign_in().ok());
  for (const std::string& token :
       {std::string("ab\r\nX-Injected: 1"), std::string("ab\ncd"), std::string("ab\0cd", 5)}) {
    SCOPED_TRACE(json(token).dump());
    service_->server().reset();
    const json user = {{"userid", 7}, {"email", "e"}};
    service_->server().script(FakeService::kLogin,
                              FakeReply::json_body(200, {{"token", token}, {"user", user}}));
    auto signed_in = sign_in();
    ASSERT_TRUE(signed_in.ok());
    EXPECT_EQ(signed_in.value->dump(), R"({"success":true})");
    EXPECT_EQ(*call("get_balance").error, refusal);
    EXPECT_EQ(*call("authenticate", {{"credentials", {{"token", token}}}}).error, refusal);
    EXPECT_TRUE(service_->server().requests_to(FakeService::kBalance).empty());
    EXPECT_TRUE(service_->server().requests_to(FakeService::kAuthenticate).empty());
  }
}

TEST_F(AccountCommandsTest, AuthenticateChecksAndRefreshes) {
  EXPECT_EQ(*call("authenticate", {{"credentials", json::object()}}).error, "Invalid authenticate parameters");
  EXPECT_EQ(*call("authenticate", {{"credentials", {{"token", 5}}}}).error, "Invalid token");
  EXPECT_EQ(*call("authenticate", {{"credentials", {{"credentials", {{"x", 1}}}}}}).error, "Invalid token");

  auto invalid = call("authenticate", {{"credentials", {{"token", "other"}}}});
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(invalid.value->dump(), R"({"isValid":false})");
  EXPECT_EQ(service_->server().requests().back().header("Authorization"), "Bearer other");
  EXPECT_EQ(service_->server().requests().back().method, "GET");

  FakeAccount account = service_->account();
  account.refreshed_token = "SENTINEL-TOKEN-8e2f-refreshed";
  service_->set_account(account);
  auto valid = call("authenticate", {{"credentials", {{"credentials", {{"token", kToken}}}}}});
  ASSERT_TRUE(valid.ok()) << *valid.error;
  EXPECT_EQ(valid.value->dump(), R"({"isValid":true})");
  EXPECT_EQ(held_token(), account.refreshed_token);
  EXPECT_EQ(fake_store().secret("user_token"), account.refreshed_token);
  EXPECT_TRUE(user_state() == UserState{});
}

}  // namespace
