/*
 * Checks the API service's token handling, its choice of server URL, the HTTP client settings and
 * the status texts. The token tests run the asynchronous setter through run_on_workers, then read
 * its effect from the headers of a prepared request and from the captured log. The requests are
 * prepared but not sent.
 */
#include "services/api_service.h"

#include <gtest/gtest.h>

#include "async_test.h"

namespace {

std::unique_ptr<ApiService> make_service() {
  auto client = HttpClient::create(service_client_options(""));
  EXPECT_TRUE(client.ok());
  return std::make_unique<ApiService>("https://127.0.0.1:9", std::move(client).value());
}

// The Authorization value an authorised request carries, or "refused: "
// and the reason it is not prepared.
std::optional<std::string> authorization_of(const ApiService& api) {
  auto request = api.authorized_request("POST", "https://127.0.0.1:9/x");
  // Three outcomes stay apart: a refusal becomes text, a request without the header becomes
  // nullopt, and otherwise the header's value is returned.
  if (!request) return "refused: " + request.error();
  for (const auto& h : request->headers) {
    if (h.name == "Authorization") return h.value;
  }
  return std::nullopt;
}

TEST(SetAuthToken, StoresTrimmedTokenAndLogsItsLength) {
  auto api = make_service();
  EXPECT_FALSE(api->has_auth_header());
  // With no token set yet the request is still prepared, only without the header, so this is
  // nullopt and not a refusal.
  EXPECT_FALSE(authorization_of(*api).has_value());
  CapturedLog log;
  run_on_workers(api->set_auth_token(" \tabc.def\n "));
  EXPECT_EQ(authorization_of(*api), "Bearer abc.def");
  // "abc.def" has 7 characters, so the length is taken after trimming. The exact match also shows
  // that the token itself is not logged.
  EXPECT_EQ(log.out(), std::vector<std::string>{"[DEBUG] Auth token set successfully, length: 7"});
}

// A blank token keeps the value set before; a token that cannot be a header
// value makes every authorised request refuse, rather than go out without
// it or with the previous user's token, until a good one is set.
TEST(SetAuthToken, RefusedTokens) {
  const std::string unsendable = "refused: Invalid token: it cannot be sent in a request header";
  struct Case {
    std::string token;
    std::string line;
    std::string authorization;
  };
  // Logged lengths are counted after trimming: the third token loses its outer line breaks and
  // keeps "ab", the inner one and "cd-SENTINEL", 2 + 1 + 11 = 14. The explicit size 11 keeps the
  // zero byte and the text after it, which a plain literal would lose on conversion.
  const Case cases[] = {
      {"   \t\n", "[WARN] Attempted to set empty auth token", "Bearer first-SENTINEL"},
      {"", "[WARN] Attempted to set empty auth token", "Bearer first-SENTINEL"},
      {"\nab\ncd-SENTINEL\n",
       "[ERROR] Failed to create authorization header: failed to parse header value. Token length: 14",
       unsendable},
      {"ab\r\nX-SENTINEL",
       "[ERROR] Failed to create authorization header: failed to parse header value. Token length: 14",
       unsendable},
      {std::string("ab\0SENTINEL", 11),
       "[ERROR] Failed to create authorization header: failed to parse header value. Token length: 11",
       unsendable},
      {"ab\x7F"
       "SENTINEL",
       "[ERROR] Failed to create authorization header: failed to parse header value. Token length: 11",
       unsendable},
      {"ab\x01"
       "SENTINEL",
       "[ERROR] Failed to create authorization header: failed to parse header value. Token length: 11",
       unsendable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto api = make_service();
    run_on_workers(api->set_auth_token("first-SENTINEL"));
    // Capture starts after the first token is set, so that its success line is not among the lines
    // compared.
    CapturedLog log;
    run_on_workers(api->set_auth_token(c.token));
    EXPECT_EQ(log.out(), std::vector<std::string>{c.line});
    EXPECT_EQ(log.all().find("SENTINEL"), std::string::npos);
    EXPECT_EQ(authorization_of(*api), c.authorization);
    run_on_workers(api->set_auth_token("second"));
    EXPECT_EQ(authorization_of(*api), "Bearer second");
  }
  auto api = make_service();
  // A tab inside and bytes above 0x7F make a valid value.
  run_on_workers(api->set_auth_token("a\tb\xC3\xA9"));
  EXPECT_EQ(authorization_of(*api), "Bearer a\tb\xC3\xA9");
}

TEST(PickKeywordServerUrl, ChoiceAndCleaning) {
  struct Case {
    std::optional<std::string> preferred;
    std::optional<std::string> plain;
    std::string chosen;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, ""},
      {"https://a", "https://b", "https://a"},
      {"  \t", "https://b", "https://b"},
      {std::nullopt, " `https://b` ", "https://b"},
      {" ``https://a`` ", std::nullopt, "https://a"},
      {"` ` https://a ` `", std::nullopt, "` https://a `"},
      {"```", "https://b", ""},
      {"", "", ""},
      {"\xC2\xA0https://a\xC2\xA0", std::nullopt, "https://a"},
  };
  for (const auto& c : cases) {
    BalanceData balance;
    balance.serverlessurl_for_version = c.preferred;
    balance.serverlessurl = c.plain;
    EXPECT_EQ(pick_keyword_server_url(balance), c.chosen) << c.preferred.value_or("-") << " / " << c.plain.value_or("-");
  }
}

TEST(ServiceClient, Settings) {
  EXPECT_EQ(service_user_agent(), "vornak-termforgebox/1.0.9 (WebKitGTK)");
  const auto options = service_client_options("");
  EXPECT_EQ(options.total_limit, std::chrono::seconds(30));
  EXPECT_TRUE(options.reuse_connections);
  EXPECT_EQ(options.max_idle_connections, 100);
  EXPECT_EQ(options.keep_alive_idle, std::chrono::seconds(60));
}

TEST(HttpReasonPhrases, StandardTable) {
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(500), "500 Internal Server Error");
  // A code without a known phrase still gives its number.
  EXPECT_EQ(http_status_text(599), "599 <unknown status code>");
  EXPECT_FALSE(embedded_root_certificates().empty());
  EXPECT_NE(embedded_root_certificates().find("-----BEGIN CERTIFICATE-----"), std::string_view::npos);
}

}  // namespace
