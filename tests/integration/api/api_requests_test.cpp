/*
 * Runs ApiService against a fake HTTPS service and checks three things: what a call sends, how it
 * reads the reply and what it logs. A test scripts a reply where the default one will not do, runs
 * the coroutine to its end with run_on_workers, then compares the result with the recorded
 * requests and the captured log. Requests add up within a test unless the server is reset, so an
 * index into requests() depends on the calls made before it. The balance and version calls judge
 * the reply by its JSON body, while a deduction only needs the head of a reply to arrive.
 */
#include <gtest/gtest.h>

#include "async_test.h"
#include "fake_service.h"
#include "services/api_service.h"

namespace {

// An unusual text, so that finding it in a log or an error message can only mean that the token
// leaked there.
const std::string kSentinel = "SENTINEL-TOKEN-5be1c";

// GoogleTest builds a new fixture for each test, so token, connections, scripts and records start
// afresh. service_ is declared before api_ and so is destroyed after it: the client goes first,
// while its server still exists.
class ApiRequestsTest : public ::testing::Test {
 protected:
  // The client trusts the fake's own CA, without which the TLS handshake would fail. A failed
  // ASSERT here keeps the test body from running with a null api_.
  void SetUp() override {
    HttpClientOptions options = service_client_options(service_.ca_file().string());
    // Makes a request that hangs fail after two seconds instead of stalling the suite.
    options.total_limit = std::chrono::milliseconds(2000);
    auto client = HttpClient::create(options);
    ASSERT_TRUE(client.ok()) << client.error();
    api_ = std::make_unique<ApiService>(service_.base_url(), std::move(client).value());
  }

  Result<BalanceData> balance() { return run_on_workers(api_->get_balance()); }
  // Sets the reply for the balance request that follows. The body may be anything, including text
  // that is not JSON.
  void script_balance(int http_status, const std::string& body) {
    service_.server().script(FakeService::kBalance, FakeReply::text(http_status, body, "application/json"));
  }

  FakeService service_;
  std::unique_ptr<ApiService> api_;
};

TEST_F(ApiRequestsTest, BalanceRequestOnTheWireAndItsLines) {
  run_on_workers(api_->set_auth_token(kSentinel));
  // Starts after the token is set, so the exact comparison below sees just the lines of
  // get_balance.
  CapturedLog log;
  auto result = balance();
  ASSERT_TRUE(result.ok()) << result.error();
  EXPECT_EQ(result->balance, 1000);
  EXPECT_EQ(result->getuncountedfee, 12);
  EXPECT_FALSE(result->isoverdue);
  EXPECT_EQ(result->single_client_maximum_concurrent_quantity, 8);

  auto seen = service_.server().requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/client_getbalance");
  // The version is written out here and again in the User-Agent below, so a change in what the
  // client sends must be made in both.
  EXPECT_EQ(seen[0].body, R"({"version":"1.0.9"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSentinel);
  EXPECT_EQ(seen[0].header("User-Agent"), "vornak-termforgebox/1.0.9 (WebKitGTK)");

  // Built from the fake's account and not typed out, so the logged body must match the sent one
  // byte for byte.
  const auto body = to_compact_text(FakeService::ok_envelope(service_.account().balance));
  // Compares the whole list: an extra, missing or moved line fails. The log may say that there is
  // a token but must not show it.
  EXPECT_EQ(log.out(), (std::vector<std::string>{
                           "[DEBUG] get_balance - URL: " + service_.base_url() + "/api/client_getbalance",
                           "[DEBUG] get_balance - Has auth token: true",
                           "[DEBUG] get_balance - Response status: 200 OK",
                           "[DEBUG] get_balance - Response body: " + body,
                           "[DEBUG] get_balance - Balance: 1000, IsOverdue: false",
                       }));
  EXPECT_TRUE(log.err().empty());
  EXPECT_EQ(log.all().find(kSentinel), std::string::npos);
}

// The status inside the body decides. HTTP 500 around a body with status 200 succeeds, while HTTP
// 200 around status 401 fails with the body's message, although its data is good.
TEST_F(ApiRequestsTest, BalanceJudgedByBodyNotByHttpStatus) {
  // isoverdue is the integer 1 here, which must be read as true. The last case below sends the
  // string "1" instead, which must be refused.
  const std::string good_data =
      R"({"balance":7,"getuncountedfee":0,"isoverdue":1,"single_client_maximum_concurrent_quantity":2})";
  // An exact error is compared as a whole. A parse error is checked by its fixed start, a fragment
  // of the parser's wording and the body at its end.
  enum class Outcome { kBalance, kExactError, kParseError };
  struct Case {
    int http_status;
    std::string body;
    Outcome outcome;
    std::string error;  // the exact error, or a part of the parse error
  };
  const Case cases[] = {
      {500, R"({"status":200,"message":"ok","data":)" + good_data + "}", Outcome::kBalance, ""},
      {200, R"({"status":401,"message":"Token expired","data":)" + good_data + "}", Outcome::kExactError,
       "Token expired"},
      {200, R"({"status":200,"message":"ok","data":null})", Outcome::kExactError, "No data in response"},
      {200, R"({"status":200,"message":"ok"})", Outcome::kExactError, "No data in response"},
      {502, "<html>Bad gateway</html>", Outcome::kParseError, "syntax error"},
      {200, "", Outcome::kParseError, "unexpected end of input"},
      {200, R"({"status":200,"message":"ok"} trailing)", Outcome::kParseError, "syntax error"},
      {200,
       R"({"status":200,"message":"ok","data":{"balance":7,"getuncountedfee":0,"isoverdue":"1","single_client_maximum_concurrent_quantity":2}})",
       Outcome::kParseError, "expected boolean or integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    script_balance(c.http_status, c.body);
    auto result = balance();
    // An ASSERT that fails leaves the whole test, so the cases after it do not run; a failed
    // EXPECT lets them go on.
    switch (c.outcome) {
      case Outcome::kBalance:
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result->balance, 7);
        EXPECT_TRUE(result->isoverdue);
        break;
      case Outcome::kExactError:
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.error);
        break;
      case Outcome::kParseError:
        ASSERT_FALSE(result.ok());
        EXPECT_TRUE(result.error().starts_with("Failed to parse response: ")) << result.error();
        EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
        // The unparsed body closes the message as it was received. For the empty reply the message
        // therefore ends right after "Body: ".
        EXPECT_TRUE(result.error().ends_with(". Body: " + c.body)) << result.error();
        break;
    }
  }
}

// The byte E9 is "é" in ISO-8859-1 but not valid UTF-8 on its own, so the reply is readable only
// if the declared charset is used. Status 403 turns the message into the error, where the decoded
// text can be seen as the UTF-8 bytes C3 A9.
TEST_F(ApiRequestsTest, BalanceBodyDecodedByItsCharset) {
  service_.server().script(FakeService::kBalance,
                           FakeReply::text(200, R"({"status":403,"message":"caf)" "\xE9" R"("})",
                                           "application/json; charset=ISO-8859-1"));
  auto result = balance();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "caf\xC3\xA9");
}

TEST_F(ApiRequestsTest, NoAuthorizationBeforeAToken) {
  CapturedLog log;
  ASSERT_TRUE(balance().ok());
  ASSERT_TRUE(run_on_workers(api_->deduct_normal(service_.base_url(), "42", "a.jpg")).ok());
  auto seen = service_.server().requests();
  ASSERT_EQ(seen.size(), 2u);
  // Counts the headers, since an Authorization header with an empty value must fail too.
  for (const auto& r : seen) EXPECT_EQ(r.header_count("Authorization"), 0u) << r.target;
  EXPECT_EQ(log.out()[1], "[DEBUG] get_balance - Has auth token: false");
}

// A blank token leaves the previous one on the wire; one that cannot be a
// header value stops every request that would carry it, without sending.
TEST_F(ApiRequestsTest, RefusedTokens) {
  run_on_workers(api_->set_auth_token("first"));
  run_on_workers(api_->set_auth_token("   "));
  ASSERT_TRUE(balance().ok());
  EXPECT_EQ(service_.server().requests().at(0).header("Authorization"), "Bearer first");

  const std::string refusal = "Invalid token: it cannot be sent in a request header";
  run_on_workers(api_->set_auth_token("bad\nSENTINEL"));
  // A blank token changes nothing, not even a refusal: the bad token set before it stays in force,
  // so both calls below fail.
  run_on_workers(api_->set_auth_token("   "));
  EXPECT_EQ(balance().error(), refusal);
  EXPECT_EQ(run_on_workers(api_->deduct_normal(service_.base_url(), "42", "a.jpg")).error(), refusal);
  // Still the one request sent with "first": the two refused calls never reached the server.
  EXPECT_EQ(service_.server().requests().size(), 1u);

  // A usable token ends the refusal. Its request is at index 1, because the refused calls left no
  // record.
  run_on_workers(api_->set_auth_token("second"));
  ASSERT_TRUE(balance().ok());
  EXPECT_EQ(service_.server().requests().at(1).header("Authorization"), "Bearer second");
}

TEST_F(ApiRequestsTest, LatestVersion) {
  // Set so that the check for no Authorization header at the end means something: this call must
  // leave the token out even when there is one.
  run_on_workers(api_->set_auth_token(kSentinel));
  struct Case {
    std::string body;
    std::optional<std::string> version;
  };
  // A version comes back only if the body's status is 200, data is an object and the member is a
  // string; the number 10 fails. The string is returned as it is, with its spaces.
  const Case cases[] = {
      {R"({"status":200,"message":"ok","data":{"latestclientversion":" 1.2.0 "}})", " 1.2.0 "},
      {R"({"status":200,"message":"ok","data":{"latestclientversion":10}})", std::nullopt},
      {R"({"status":500,"message":"ok","data":{"latestclientversion":"2.0"}})", std::nullopt},
      {R"({"status":200,"message":"ok","data":"2.0"})", std::nullopt},
      {R"({"status":200,"message":"ok"})", std::nullopt},
      {R"({"status":200,"message":"ok","data":{}})", std::nullopt},
      // Free-form data and ignored members keep the last of a repeated name.
      {R"({"status":200,"message":"ok","data":{"latestclientversion":"1.0","latestclientversion":"2.0"}})",
       "2.0"},
      {R"({"status":200,"message":"ok","x":{"k":1,"k":2},"data":{"latestclientversion":"2.1"}})", "2.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case is sent with HTTP 404, so the ones that succeed also show that the HTTP status is
    // ignored.
    service_.server().script(FakeService::kLatestVersion, FakeReply::text(404, c.body, "application/json"));
    CapturedLog log;
    auto result = run_on_workers(api_->get_latest_client_version());
    EXPECT_TRUE(log.all().empty());
    if (c.version) {
      ASSERT_TRUE(result.ok()) << result.error();
      EXPECT_EQ(result.value(), *c.version);
    } else {
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(result.error(), "Failed to get latest client version");
    }
  }
  // A repeated field of the envelope itself fails.
  service_.server().script(
      FakeService::kLatestVersion,
      FakeReply::text(200, R"({"status":200,"message":"a","message":"b"})", "application/json"));
  // Unlike a repeated name inside data, where the last one wins, this gives its own error and not
  // the general one.
  EXPECT_EQ(run_on_workers(api_->get_latest_client_version()).error(), "duplicate field `message`");
  // The body must be UTF-8 JSON.
  service_.server().script(FakeService::kLatestVersion,
                           FakeReply::text(200, "{\"status\":200,\"message\":\"\xFF\"}", "application/json"));
  auto bad_bytes = run_on_workers(api_->get_latest_client_version());
  ASSERT_FALSE(bad_bytes.ok());
  // The byte FF never occurs in UTF-8. Only the difference from the general error is checked, so
  // the wording stays free.
  EXPECT_NE(bad_bytes.error(), "Failed to get latest client version");

  // Covers the ten requests of this test: eight cases, the repeated field and the bad bytes. The
  // body is empty although the content type says JSON.
  for (const auto& r : service_.server().requests()) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, FakeService::kLatestVersion);
    EXPECT_EQ(r.header_count("Authorization"), 0u);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, "");
  }
}

TEST_F(ApiRequestsTest, EveryDeductionOnTheWire) {
  run_on_workers(api_->set_auth_token(kSentinel));
  const std::pair<Deduction, std::string> table[] = {
      {Deduction::kNormal, "/api/client_insertdeductions"},
      {Deduction::kGetty, "/api/client_insertdeductions_getty"},
      {Deduction::kPrompt, "/api/client_insertdeductions_prompt"},
      {Deduction::kGettyEnhanced, "/api/client_insertdeductions_getty_enhanced"},
      {Deduction::kNormalEnhanced, "/api/client_insertNormalEnhancedDeductions"},
  };
  // The table, these names and the operations in the loop are matched by index, so a new deduction
  // must take the same place in all three.
  const std::string names[] = {"deduct_normal", "deduct_getty", "deduct_prompt", "deduct_getty_enhanced",
                               "deduct_normal_enhanced"};
  for (std::size_t i = 0; i < std::size(table); ++i) {
    SCOPED_TRACE(names[i]);
    // Clears the previous operation's request, so the count of one below holds for each. The reply
    // is scripted after it so that it is not cleared as well.
    service_.server().reset();
    // Neither a success status nor JSON, yet the deduction must succeed: the reply's content is
    // not judged.
    service_.server().script(table[i].second, FakeReply::text(404, "gone"));
    CapturedLog log;
    // The named operations, as the callers use them.
    awaitable<Result<void>> (ApiService::*operations[])(std::string, std::string, std::string) = {
        &ApiService::deduct_normal, &ApiService::deduct_getty, &ApiService::deduct_prompt,
        &ApiService::deduct_getty_enhanced, &ApiService::deduct_normal_enhanced};
    // unique_ptr has no ->* operator, hence get(). The outer parentheses are needed because a call
    // binds tighter than ->*.
    auto done = run_on_workers((api_.get()->*operations[i])(service_.base_url(), "42", "photo é.jpg"));
    ASSERT_TRUE(done.ok()) << done.error();
    auto seen = service_.server().requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].target, table[i].second);
    // The file name comes first in the body although the user id is the earlier argument. The "é"
    // must go out as UTF-8 bytes, not as an escape.
    EXPECT_EQ(seen[0].body, "{\"filename\":\"photo \xC3\xA9.jpg\",\"userid\":\"42\"}");
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSentinel);
    const std::string tag = "[DEBUG " + names[i] + "] ";
    // Deductions log to the error stream, while get_balance logs to the output stream; the check
    // after this one keeps them apart.
    EXPECT_EQ(log.err(), (std::vector<std::string>{
                             tag + "Sending request to: " + service_.base_url() + table[i].second,
                             tag + "userid: 42, filename: photo \xC3\xA9.jpg",
                             tag + "Response status: 404 Not Found",
                         }));
    EXPECT_TRUE(log.out().empty());
  }
}

TEST_F(ApiRequestsTest, DeductionIsDoneWhenTheHeadArrives) {
  // Only a failed send fails, and it prints no status line. (Whether the
  // connection was kept or fresh, a request is never sent again: see
  // single_send_test.cpp.)
  FakeReply closing;
  closing.close_without_reply = true;
  service_.server().script("/api/client_insertdeductions", closing);
  {
    CapturedLog log;
    auto failed = run_on_workers(api_->deduct_normal(service_.base_url(), "1", "f.jpg"));
    ASSERT_FALSE(failed.ok());
    // The two lines written before sending, the URL and the user id with the file name. A third
    // would be a status that never arrived.
    EXPECT_EQ(log.err().size(), 2u);
  }

  auto stall = std::make_shared<Gate>();
  FakeReply reply = FakeReply::text(500, std::string(200, 'x'));
  // The server sends the head and then holds back the body. A call that waited for the body would
  // run into the two-second limit and fail.
  reply.stall_body = stall;
  service_.server().script("/api/client_insertdeductions", reply);
  auto done = run_on_workers(api_->deduct_normal(service_.base_url(), "1", "f.jpg"));
  // Released before the check, so the server is not left waiting when the test ends.
  stall->release();
  EXPECT_TRUE(done.ok()) << done.error();
}

// Balance and version calls run one after the other and must reuse the connection of the first, so
// the eight requests carry one connection id.
TEST_F(ApiRequestsTest, RequestsShareOneConnection) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(balance().ok());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(run_on_workers(api_->get_latest_client_version()).ok());
  auto seen = service_.server().requests();
  ASSERT_EQ(seen.size(), 8u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection);
}

TEST_F(ApiRequestsTest, SendFailuresGiveTheClientError) {
  auto gate = std::make_shared<Gate>();
  FakeReply held;
  held.hold = gate;
  service_.server().script(FakeService::kBalance, held);
  // A client of its own with a 300 ms limit, so the held reply times out quickly and the fixture's
  // client stays as it is.
  HttpClientOptions short_limit = service_client_options(service_.ca_file().string());
  short_limit.total_limit = std::chrono::milliseconds(300);
  ApiService impatient(service_.base_url(), std::move(HttpClient::create(short_limit)).value());
  auto timed_out = run_on_workers(impatient.get_balance());
  // Must come before the ASSERT, which would leave the test on failure with the reply still held.
  gate->release();
  ASSERT_FALSE(timed_out.ok());
  // rfind at position 0 tests for a prefix: the message must start with this text and the URL, and
  // what follows is free.
  EXPECT_EQ(timed_out.error().rfind("error sending request for url (" + service_.base_url(), 0), 0u)
      << timed_out.error();

  // This server's certificate does not come from the CA that the client below is given, so the TLS
  // handshake fails before any request is sent.
  FakeHttpsServer stranger;
  auto client = HttpClient::create(service_client_options(service_.ca_file().string()));
  ApiService wrong_ca(stranger.base_url(), std::move(client).value());
  run_on_workers(wrong_ca.set_auth_token(kSentinel));
  CapturedLog log;
  auto untrusted = run_on_workers(wrong_ca.get_balance());
  ASSERT_FALSE(untrusted.ok());
  EXPECT_TRUE(run_on_workers(wrong_ca.deduct_normal(stranger.base_url(), "1", "f")).ok() == false);
  // No request was recorded, so the token did not reach the server. It must not show up in the log
  // or the error either.
  EXPECT_TRUE(stranger.requests().empty());
  EXPECT_EQ(log.all().find(kSentinel), std::string::npos);
  EXPECT_EQ(untrusted.error().find(kSentinel), std::string::npos);
}

}  // namespace
