// Sign-in, sign-out, token check and the account state commands, through the
// dispatcher against the fake service, with a fake credential store and a
// private application-data folder per test.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>

#include "app/command_result.h"
#include "app/user_state.h"
#include "app/user_state_store.h"
#include "async_test.h"
#include "command_client.h"
#include "echo_encodings.h"
#include "core/app_settings.h"
#include "core/state_objects.h"
#include "fake_credential_store.h"
#include "fake_service.h"
#include "services/api_service.h"
#include "services/auth_service.h"
#include "services/token_file.h"
#include "test_ca.h"

namespace {

const std::string kPassword = "SENTINEL-PASSWORD-31c";
const std::string kToken = "SENTINEL-TOKEN-8e2f";

const std::shared_ptr<FakeCredentialStore>& shared_fake_store() {
  static auto* store = new std::shared_ptr<FakeCredentialStore>(std::make_shared<FakeCredentialStore>());
  return *store;
}
FakeCredentialStore& fake_store() { return *shared_fake_store(); }

class AccountCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = &shared_fake_service();
    service_->reset();
    FakeAccount account;
    account.password = kPassword;
    account.token = kToken;
    service_->set_account(account);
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

  ScopedCredentialStore store_in_place_{shared_fake_store()};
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

// Secrets with a blank, a slash, a plus, a quote, a backslash and a
// two-byte letter, so that every way of writing them differs.
const std::string kOddToken = "SENTINEL/tok+en \"8e\\2f\xC3\xA9";
const std::string kOddPassword = "SENTINEL pass/w+rd \"31\\c\xC3\xA9";

// The ways a server writes a secret inside a JSON string of its reply, as
// the body's bytes: JSON-escaped, percent-encoded, in base64.
std::vector<std::string> echo_forms(const std::string& secret) {
  const std::string escaped = json(secret).dump();
  const std::string ascii = json(secret).dump(-1, ' ', true);
  return {escaped.substr(1, escaped.size() - 2), ascii.substr(1, ascii.size() - 2), percent_encoded(secret),
          base64_of(secret)};
}

class SecretEchoTest : public AccountCommandsTest {
 protected:
  void SetUp() override {
    AccountCommandsTest::SetUp();
    FakeAccount account = service_->account();
    account.token = kOddToken;
    account.password = kOddPassword;
    service_->set_account(account);
  }
  void TearDown() override {
    AccountCommandsTest::TearDown();
    EXPECT_TRUE(replies_.empty()) << "unchecked replies";
  }
  CommandResult call_odd(const std::string& name, const json& args = json::object()) {
    auto reply = call(name, args);
    replies_.push_back(reply.ok() ? reply.value->dump() : *reply.error);
    return reply.ok() ? CommandResult(*reply.value) : CommandResult(fail(*reply.error));
  }
  CommandReply sign_in_odd() {
    return call("login", {{"credentials", {{"email", "user@example.com"}, {"password", kOddPassword}}}});
  }
  // No reply and no line holds either secret in any of its forms.
  void expect_no_secret() {
    std::vector<std::string> texts = replies_;
    texts.push_back(log_->all());
    for (const std::string& secret : {kOddToken, kOddPassword}) {
      std::vector<std::string> forms = echo_forms(secret);
      forms.push_back(secret);
      for (const auto& form : forms) {
        for (const auto& text : texts) EXPECT_EQ(text.find(form), std::string::npos) << form << " in " << text;
      }
    }
    replies_.clear();
  }
  std::vector<std::string> replies_;
};

TEST_F(SecretEchoTest, TheTokenRepeatedInABalanceReplyIsHidden) {
  ASSERT_TRUE(sign_in_odd().ok());
  for (const std::string& form : echo_forms(kOddToken)) {
    SCOPED_TRACE(form);
    const std::string body = R"({"status":401,"message":"refused: Bearer )" + form + R"("})";
    service_->server().script(FakeService::kBalance, FakeReply::text(200, body, "application/json"));
    auto refused = call_odd("get_balance");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "refused: Bearer <hidden>");
    service_->server().script(FakeService::kBalance, FakeReply::text(200, body, "application/json"));
    auto checked = call_odd("check_login");
    ASSERT_TRUE(checked.ok());
    EXPECT_EQ(checked.value()["balance_error"], "refused: Bearer <hidden>");
  }
  // A page that is not JSON is quoted whole, the token in it hidden.
  service_->server().script(FakeService::kBalance,
                            FakeReply::text(502, "<p>bad gateway for Bearer " + kOddToken + "</p>", "text/html"));
  auto page = call_odd("get_balance");
  ASSERT_FALSE(page.ok());
  EXPECT_TRUE(page.error().ends_with(". Body: <p>bad gateway for Bearer <hidden></p>")) << page.error();
  expect_no_secret();
}

TEST_F(SecretEchoTest, TheSignInReplyRepeatingTheTokenOrThePasswordIsHidden) {
  for (const std::string& form : echo_forms(kOddToken)) {
    SCOPED_TRACE(form);
    // The token twice more: in another member and in the user's e-mail.
    const std::string body = R"({"token":)" + json(kOddToken).dump() + R"(,"note":"issued )" + form +
                             R"(","user":{"userid":7,"email":)" + json("t-" + kOddToken).dump() + "}}";
    service_->server().script(FakeService::kLogin, FakeReply::text(200, body, "application/json"));
    auto signed_in = sign_in_odd();
    ASSERT_TRUE(signed_in.ok());
    EXPECT_EQ((*signed_in.value)["success"], true);
    auto user = call_odd("get_user");
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(user.value()["email"], "t-<hidden>");
  }
  for (const std::string& form : echo_forms(kOddPassword)) {
    SCOPED_TRACE(form);
    const std::string body = R"({"error":"wrong password: )" + form + R"("})";
    service_->server().script(FakeService::kLogin, FakeReply::text(401, body, "application/json"));
    auto refused = call_odd("login", {{"credentials", {{"email", "user@example.com"}, {"password", kOddPassword}}}});
    ASSERT_TRUE(refused.ok());
    EXPECT_EQ(refused.value()["errorCode"], "AUTH_FAILED");
  }
  EXPECT_NE(log_->all().find("wrong password: <hidden>"), std::string::npos) << log_->all();
  expect_no_secret();
}

// The array form of the credentials, at any depth, hides the password.
TEST_F(AccountCommandsTest, CredentialsInTheArrayFormHideThePassword) {
  struct Case {
    json credentials;
    std::string message;
  };
  const Case cases[] = {
      {json::array({"a@b.c", kPassword, 1}), R"(Invalid login parameters: ["a@b.c","<hidden>",1])"},
      {json{{"credentials", json::array({json::array({"a@b.c", kPassword})})}},
       R"(Invalid login parameters: [["a@b.c","<hidden>"]])"},
      {json{{"x", json::array({"a@b.c", kPassword})}, {"password", kPassword}},
       R"(Invalid login parameters: {"password":"<hidden>","x":["a@b.c","<hidden>"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credentials.dump());
    auto reply = call("login", {{"credentials", c.credentials}});
    ASSERT_TRUE(reply.ok());
    EXPECT_EQ((*reply.value)["errorCode"], "AUTH_INVALID_PARAMS");
    EXPECT_EQ((*reply.value)["message"], c.message);
  }
}

// A password short enough to occur in the reply's own field names is
// hidden from texts, never from those names.
TEST_F(AccountCommandsTest, AShortPasswordLeavesTheReplyFieldNames) {
  FakeAccount account = service_->account();
  account.password = "ss";
  service_->set_account(account);
  auto reply = call_command("login", {{"credentials", {{"email", "user@example.com"}, {"password", "ss"}}}});
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(reply.value->dump(),
            R"({"balance":1000,"getuncountedfee":12,"isoverdue":false,"single_client_maximum_concurrent_quantity":8,"success":true})");
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// Short secrets, hidden only as whole values.
const std::string kShortToken = "tok12";
const std::string kShortPassword = "pw9";

class ShortSecretTest : public AccountCommandsTest {
 protected:
  void SetUp() override {
    AccountCommandsTest::SetUp();
    FakeAccount account = service_->account();
    account.token = kShortToken;
    account.password = kShortPassword;
    service_->set_account(account);
  }
  CommandReply sign_in_short() {
    return call("login", {{"credentials", {{"email", "user@example.com"}, {"password", kShortPassword}}}});
  }
  // The lines that begin with `start`; each must be `start` + "<hidden>".
  void expect_hidden_after(const std::string& start) {
    std::size_t seen = 0;
    for (const auto& line : log_->out()) {
      if (!line.starts_with(start)) continue;
      ++seen;
      EXPECT_EQ(line, start + "<hidden>");
    }
    EXPECT_GT(seen, 0u) << start << " in " << log_->all();
  }
};

// The forms a server writes a short secret in as a whole value: plain,
// base64 (padded or not), percent-encoded in either case, JSON escapes.
std::vector<std::string> whole_value_forms(const std::string& secret) {
  const std::string padded = base64_of(secret);
  std::string escaped;
  for (unsigned char c : secret)
    escaped += "\\u00" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
  return {secret,
          padded,
          padded.substr(0, padded.find('=')),
          percent_encoded(secret),
          percent_encoded(secret, true),
          escaped};
}

// A short token or password that the service sends back as the user id,
// the e-mail address, the keyword server's URL or a refusal's message is
// hidden where the lines put that value in, in each form; the replies hide
// it too.
TEST_F(ShortSecretTest, AShortSecretSentAsAServiceValueIsHiddenInTheLinesThatPutItIn) {
  for (const std::string& form : whole_value_forms(kShortToken)) {
    SCOPED_TRACE(form);
    FakeAccount account = service_->account();
    account.user["userid"] = form;
    account.user["email"] = form;
    account.balance["serverlessurl"] = form;
    service_->set_account(account);
    log_.emplace();
    ASSERT_TRUE(sign_in_short().ok());
    expect_hidden_after("[DEBUG] Login successful for user: ");
    expect_hidden_after("[DEBUG] login - Using serverlessurl: ");
    ASSERT_TRUE(call("get_balance").ok());
    expect_hidden_after("[DEBUG] get_balance command - Using serverlessurl: ");
    service_->server().script(
        FakeService::kBalance,
        FakeReply::json_body(200, {{"status", 401}, {"message", form}, {"data", nullptr}}));
    auto checked = call("check_login");
    ASSERT_TRUE(checked.ok()) << *checked.error;
    EXPECT_EQ((*checked.value)["balance_error"], "<hidden>");
    expect_hidden_after("[DEBUG] check_login: user_id found: ");
    expect_hidden_after(
        "[DEBUG] check_login: get_balance failed but user_id exists, treating as logged in: ");
    auto user = call("get_user");
    ASSERT_TRUE(user.ok());
    EXPECT_EQ((*user.value)["email"], "<hidden>");
  }
  for (const std::string& form : whole_value_forms(kShortPassword)) {
    SCOPED_TRACE(form);
    FakeAccount account = service_->account();
    account.user["email"] = form;
    service_->set_account(account);
    log_.emplace();
    ASSERT_TRUE(sign_in_short().ok());
    expect_hidden_after("[DEBUG] Login successful for user: ");
  }
}

// One stray double quote before a short secret in quotes does not keep it
// from being found: in the balance request's error, check_login's
// balance_error and the reply-body line, and for the password in the
// sign-in's own balance request.
TEST_F(ShortSecretTest, AStrayQuoteBeforeAQuotedShortSecretDoesNotHideItFromTheSearch) {
  const auto bodies = [](const std::string& secret) {
    return std::vector<std::pair<std::string, std::string>>{
        {"Unexpected token \" in JSON at position 5; got \"" + secret + "\"", "text/plain"},
        {"<p>5\" screen</p><input value=\"" + secret + "\">", "text/html"},
        {R"({"message":"bad, "token":")" + secret + "\"}", "application/json"},
    };
  };
  ASSERT_TRUE(sign_in_short().ok());
  for (const auto& [body, type] : bodies(kShortToken)) {
    SCOPED_TRACE(body);
    const std::string shown = replace_all(body, "\"" + kShortToken + "\"", "\"<hidden>\"");
    log_.emplace();
    service_->server().script(FakeService::kBalance, FakeReply::text(200, body, type));
    auto refused = call("get_balance");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error->ends_with(". Body: " + shown)) << *refused.error;
    service_->server().script(FakeService::kBalance, FakeReply::text(200, body, type));
    auto checked = call("check_login");
    ASSERT_TRUE(checked.ok()) << *checked.error;
    EXPECT_TRUE((*checked.value)["balance_error"].get<std::string>().ends_with(". Body: " + shown))
        << *checked.value;
    const auto lines = log_->out();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[DEBUG] get_balance - Response body: " + shown), 2)
        << log_->all();
  }
  for (const auto& [body, type] : bodies(kShortPassword)) {
    SCOPED_TRACE(body);
    log_.emplace();
    service_->server().script(FakeService::kBalance, FakeReply::text(200, body, type));
    auto signed_in = sign_in_short();
    ASSERT_TRUE(signed_in.ok());
    EXPECT_EQ(*signed_in.value, json({{"success", true}}));
    const auto lines = log_->out();
    const std::string shown = replace_all(body, "\"" + kShortPassword + "\"", "\"<hidden>\"");
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[DEBUG] get_balance - Response body: " + shown), 1)
        << log_->all();
  }
}

class SecretLengthsTest : public AccountCommandsTest {
 protected:
  // One session's answers and lines, from a signed-out start: a sign-in
  // refused with a reply echoing the password (plain, base64,
  // percent-encoded, ASCII-escaped), one that signs in with a reply echoing
  // both secrets, a balance reply that is the token, one that is not JSON,
  // the account commands, the token check and the sign-out.
  std::string session(const std::string& password, const std::string& token) {
    (void)call_command("logout");
    run_on_workers([]() -> awaitable<void> {
      auto api = co_await API_SERVICE.lock();
      co_await api->set_auth_token(kToken);
    }());
    service_->reset();
    FakeAccount account;
    account.password = password;
    account.token = token;
    service_->set_account(account);
    const std::string quoted_password = json(password).dump();
    const std::string echoes = "[" + quoted_password + ",\"" + base64_of(password) + "\",\"" +
                               percent_encoded(password) + "\"," + json(password).dump(-1, ' ', true) + "]";
    service_->server().script(FakeService::kLogin,
                              FakeReply::text(401,
                                              R"({"message":"Invalid email or password","password":)" +
                                                  quoted_password + R"(,"echo":)" + echoes + "}",
                                              "application/json"));
    const std::string quoted_token = json(token).dump();
    service_->server().script(
        FakeService::kLogin,
        FakeReply::text(200,
                        R"({"token":)" + quoted_token + R"(,"note":)" + quoted_token + R"(,"password":)" +
                            quoted_password + R"(,"user":{"userid":42,"email":"user@example.com"}})",
                        "application/json"));
    // The sign-in's balance request, then the two of get_balance.
    service_->server().script(
        FakeService::kBalance,
        FakeReply::json_body(200, {{"status", 200}, {"message", ""}, {"data", account.balance}}));
    service_->server().script(
        FakeService::kBalance,
        FakeReply::text(200, R"({"status":401,"message":)" + quoted_token + "}", "application/json"));
    service_->server().script(FakeService::kBalance, FakeReply::text(200, "{bad json", "application/json"));

    log_.emplace();
    std::string transcript;
    const json credentials = {{"credentials", {{"email", "user@example.com"}, {"password", password}}}};
    const std::pair<const char*, json> calls[] = {
        {"login", credentials},
        {"login", credentials},
        {"get_balance", json::object()},
        {"get_balance", json::object()},
        {"check_login", json::object()},
        {"get_user", json::object()},
        {"authenticate", {{"credentials", {{"token", token}}}}},
        {"logout", json::object()},
    };
    for (const auto& [name, args] : calls) {
      const CommandReply reply = call(name, args);
      transcript +=
          std::string(name) + ": " + (reply.ok() ? reply.value->dump() : "error " + *reply.error) + "\n";
    }
    return transcript + log_->all();
  }
};

// Secrets of 1 to 12 bytes, most of them words of the program's own texts
// and replies. With one as the password, or as the token, every answer and
// line is what it is with a stand-in of the same length, but for the
// secret's own value places, hidden in both. A secret of 8 bytes or more is
// hidden wherever it occurs as well.
TEST_F(SecretLengthsTest, ASecretChangesNothingButItsOwnValues) {
  const std::string secrets[] = {"e",           "in",          "ok",
                                 "\"",          "\\",          ":",
                                 "42",          "user",        "\xF0\x9F\x98\x80",
                                 "login",       "token",       "email",
                                 "hidden",      "success",     "<hidden>",
                                 "password",    "login for",   "Attempting",
                                 "missing fie", "user@example"};
  for (const std::string& secret : secrets) {
    SCOPED_TRACE(secret);
    const std::string stand_in(secret.size(), '~');
    for (bool as_password : {true, false}) {
      // A token must be sendable in a header; one that is the service's
      // own "success" message is hidden there, as a value.
      if (!as_password && (!is_valid_header_value("Bearer " + secret) || secret == "success")) continue;
      SCOPED_TRACE(as_password ? "as the password" : "as the token");
      const auto run = [&](const std::string& s) {
        return as_password ? session(s, kToken) : session(kPassword, s);
      };
      std::string with = run(secret);
      std::string without = run(stand_in);
      EXPECT_NE(without.find("[DEBUG] Response text: "), std::string::npos) << without;
      if (secret.size() >= 8) {
        with = replace_all(with, secret, "<hidden>");
        without = replace_all(without, secret, "<hidden>");
      }
      // The user id 42 is a value of its own in the line that puts it in:
      // the token "42" is hidden there.
      if (!as_password && secret == "42") {
        without = replace_all(without, "user_id found: 42\n", "user_id found: <hidden>\n");
      }
      EXPECT_EQ(with, without);
    }
  }
}

// Runs the start-up restore and gives false when it has not finished within
// a bound that only a hang breaks.
bool restore_finishes() {
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(worker_pool(), restore_session(), [done](std::exception_ptr) { done->set_value(); });
  return finished.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
}

// A FIFO, a link to a device or an oversized file as the store file or the
// token file counts as no stored state or token, at once: the restore ends
// and the account commands answer.
TEST_F(AccountCommandsTest, StoreAndTokenFilesThatAreNotSmallRegularFiles) {
  fake_store().set_failures({.write = true});  // no credential store: the token file is used
  const UserState someone = [] {
    UserState state;
    state.user_id = "restored-user";
    return state;
  }();
  // Oversized files that would restore a user and a token if they were read.
  const std::string padding(kUserStateFileLimit, ' ');
  const std::string big_store = "{\"user_state\":" + json(user_state_to_text(someone)).dump() + padding + "}";
  const std::string big_token = scramble_token_bytes("restored-token" + std::string(kTokenFileLimit, 'x'));
  struct Case {
    const char* what;
    const char* file;
    std::string plant;  // "fifo", "device" or the bytes
  };
  const Case cases[] = {
      {"store: FIFO", "user_state.json", "fifo"},          {"store: link to /dev/zero", "user_state.json", "device"},
      {"store: oversized", "user_state.json", big_store}, {"token: FIFO", "token.enc", "fifo"},
      {"token: link to /dev/zero", "token.enc", "device"}, {"token: oversized", "token.enc", big_token},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto folder = folder_ / ("case" + std::to_string(round++));
    std::filesystem::create_directories(folder);
    app_settings().app_data_dir = folder;
    const auto planted = folder / c.file;
    if (c.plant == "fifo") {
      ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
    } else if (c.plant == "device") {
      std::filesystem::create_symlink("/dev/zero", planted);
    } else {
      std::ofstream(planted, std::ios::binary) << c.plant;
    }
    log_.emplace();
    ASSERT_TRUE(restore_finishes()) << "the restore hangs on the planted file";
    EXPECT_FALSE(user_state().user_id.has_value());
    EXPECT_FALSE(held_token().has_value());
    if (std::string(c.file) == "token.enc") {
      EXPECT_NE(log_->all().find("[DEBUG] Error loading token: "), std::string::npos) << log_->all();
    }

    const auto limit = std::chrono::seconds(30);
    EXPECT_EQ(call_command("check_login", json::object(), limit).value.value_or(json()), json(false));
    auto signed_in = call_command(
        "login", {{"credentials", {{"email", "user@example.com"}, {"password", kPassword}}}}, limit);
    ASSERT_TRUE(signed_in.ok()) << signed_in.error.value_or("");
    EXPECT_EQ((*signed_in.value)["success"], true);
    auto signed_out = call_command("logout", json::object(), limit);
    ASSERT_TRUE(signed_out.ok()) << signed_out.error.value_or("");
  }
}

// Writing the token file narrows a looser folder to 0700.
TEST_F(AccountCommandsTest, TokenFileFolderIsMadePrivate) {
  fake_store().set_failures({.write = true});  // no credential store: the token file is used
  ASSERT_EQ(::chmod(folder_.c_str(), 0755), 0);
  struct stat before {};
  ASSERT_EQ(::stat(folder_.c_str(), &before), 0);
  ASSERT_EQ(before.st_mode & 0777, 0755u);
  ASSERT_TRUE(sign_in().ok());
  struct stat folder_info {}, file_info {};
  ASSERT_EQ(::stat((folder_ / "token.enc").c_str(), &file_info), 0);
  ASSERT_EQ(::stat(folder_.c_str(), &folder_info), 0);
  EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
  EXPECT_EQ(file_info.st_mode & 0777, 0600u);
}

}  // namespace
