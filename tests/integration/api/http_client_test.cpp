#include "runtime/http_client.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include "async_test.h"
#include "fake_https_server.h"

namespace {

class HttpClientTest : public ::testing::Test {
 protected:
  std::unique_ptr<HttpClient> client(HttpClientOptions options = {}) {
    options.user_agent = "test-agent/1";
    if (options.extra_ca_file.empty()) options.extra_ca_file = server_.ca().ca_file();
    auto made = HttpClient::create(std::move(options));
    EXPECT_TRUE(made.ok()) << made.error();
    return std::move(made).value();
  }
  Result<HttpResponse> send(HttpClient& c, HttpRequest request, ReadReply read = ReadReply::kWhole,
                            std::optional<std::chrono::milliseconds> limit = std::nullopt) {
    return run_on_workers(c.send(std::move(request), read, limit));
  }
  HttpRequest get(const std::string& path) { return {"GET", server_.base_url() + path, {}, std::nullopt}; }

  FakeHttpsServer server_;
};

TEST_F(HttpClientTest, SendsWhatItIsGivenAndReadsAnyStatus) {
  FakeReply teapot = FakeReply::text(418, "short and stout", "text/plain; charset=utf-8");
  teapot.reason = "Custom Reason";
  teapot.headers.emplace_back("X-Extra", "yes");
  server_.script("/brew", teapot);
  auto c = client();
  HttpRequest request{"POST", server_.base_url() + "/brew?x=1", {}, std::string("{\"a\":1}")};
  request.set_header("Content-Type", "application/json");
  request.set_header("X-Empty", "");
  auto reply = send(*c, request);
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->status_text(), "418 I'm a teapot");  // our phrase, not the server's
  EXPECT_EQ(reply->header("x-extra"), "yes");
  EXPECT_EQ(reply->text(), "short and stout");

  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/brew?x=1");
  EXPECT_EQ(seen[0].body, "{\"a\":1}");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].header("Content-Length"), "7");
  EXPECT_EQ(seen[0].header("User-Agent"), "test-agent/1");
  EXPECT_EQ(seen[0].header("X-Empty"), "");
  EXPECT_EQ(seen[0].header_count("Expect"), 0u);

  // A POST without body says so; a GET carries neither body nor Content-Type.
  ASSERT_TRUE(send(*c, {"POST", server_.base_url() + "/empty", {}, std::nullopt}).ok());
  ASSERT_TRUE(send(*c, get("/plain")).ok());
  seen = server_.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].header("Content-Length"), "0");
  EXPECT_EQ(seen[1].header_count("Content-Type"), 0u);
  EXPECT_EQ(seen[2].method, "GET");
  EXPECT_EQ(seen[2].header_count("Content-Type"), 0u);
  EXPECT_EQ(seen[2].header_count("Content-Length"), 0u);
}

TEST_F(HttpClientTest, ReusesOneConnectionOrOpensFreshOnes) {
  server_.route("/r", [](const RecordedRequest&) { return FakeReply::text(200, "ok"); });
  auto keeping = client();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(send(*keeping, get("/r")).ok());
  auto seen = server_.requests();
  ASSERT_EQ(seen.size(), 5u);
  for (const auto& r : seen) EXPECT_EQ(r.connection, seen[0].connection);
  EXPECT_EQ(server_.connections_accepted(), 1);

  HttpClientOptions fresh;
  fresh.reuse_connections = false;
  auto fresh_client = client(fresh);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(send(*fresh_client, get("/r")).ok());
  EXPECT_EQ(server_.connections_accepted(), 4);
}

TEST_F(HttpClientTest, HeldRequestEndsAtTheTotalLimit) {
  auto gate = std::make_shared<Gate>();
  FakeReply held = FakeReply::text(200, "late");
  held.hold = gate;
  server_.script("/slow", held);
  HttpClientOptions options;
  options.total_limit = std::chrono::milliseconds(300);
  auto c = client(options);
  const auto start = std::chrono::steady_clock::now();
  auto reply = send(*c, get("/slow"));
  const auto took = std::chrono::steady_clock::now() - start;
  gate->release();
  ASSERT_FALSE(reply.ok());
  EXPECT_NE(reply.error().find("timed out"), std::string::npos) << reply.error();
  EXPECT_NE(reply.error().find(server_.base_url() + "/slow"), std::string::npos) << reply.error();
  EXPECT_LT(took, std::chrono::seconds(10));

  // The limit covers the body too: a stalled body ends the same way.
  auto stall = std::make_shared<Gate>();
  FakeReply stalled = FakeReply::text(200, std::string(100, 'x'));
  stalled.stall_body = stall;
  server_.script("/stall", stalled);
  auto body_reply = send(*c, get("/stall"));
  stall->release();
  ASSERT_FALSE(body_reply.ok());
  EXPECT_NE(body_reply.error().find("timed out"), std::string::npos) << body_reply.error();

  // A limit given to send() replaces the client's for that request only.
  auto patient = client();  // the 30-second default
  auto late = std::make_shared<Gate>();
  held.hold = late;
  server_.script("/slow", held);
  auto limited = send(*patient, get("/slow"), ReadReply::kWhole, std::chrono::milliseconds(300));
  late->release();
  ASSERT_FALSE(limited.ok());
  EXPECT_NE(limited.error().find("timed out"), std::string::npos) << limited.error();
}

TEST_F(HttpClientTest, HeadOnlyCompletesWithoutTheBody) {
  auto stall = std::make_shared<Gate>();
  FakeReply stalled = FakeReply::text(404, std::string(100, 'x'));
  stalled.stall_body = stall;
  server_.script("/head", stalled);
  auto c = client();
  auto reply = send(*c, get("/head"), ReadReply::kHeadOnly);
  stall->release();
  ASSERT_TRUE(reply.ok()) << reply.error();
  EXPECT_EQ(reply->status, 404);
  EXPECT_TRUE(reply->body.empty());
}

TEST_F(HttpClientTest, TransportFailuresSendNothing) {
  auto c = client();
  // A port nobody listens on.
  int closed_port;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto refused = send(*c, {"GET", "https://127.0.0.1:" + std::to_string(closed_port) + "/x", {}, std::nullopt});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("error sending request for url (https://127.0.0.1:"), std::string::npos)
      << refused.error();

  // A server whose CA the client does not trust.
  FakeHttpsServer stranger;
  auto untrusted = send(*c, {"GET", stranger.base_url() + "/x", {}, std::nullopt});
  ASSERT_FALSE(untrusted.ok());
  EXPECT_NE(untrusted.error().find("certificate"), std::string::npos) << untrusted.error();
  EXPECT_TRUE(stranger.requests().empty());

  // Only https; redirects are replies, never followed.
  auto plain = send(*c, {"GET", "http://127.0.0.1:" + std::to_string(server_.port()) + "/x", {}, std::nullopt});
  ASSERT_FALSE(plain.ok());
  FakeReply redirect;
  redirect.status = 302;
  redirect.headers.emplace_back("Location", server_.base_url() + "/elsewhere");
  server_.script("/moved", redirect);
  auto moved = send(*c, get("/moved"));
  ASSERT_TRUE(moved.ok()) << moved.error();
  EXPECT_EQ(moved->status, 302);
  EXPECT_TRUE(server_.requests_to("/elsewhere").empty());

  auto garbage = send(*c, {"GET", "not a url", {}, std::nullopt});
  ASSERT_FALSE(garbage.ok());
  auto injected = send(*c, {"GET", server_.base_url() + "/x", {{"X-Bad", "a\r\nX-Injected: 1"}}, std::nullopt});
  ASSERT_FALSE(injected.ok());
  EXPECT_EQ(server_.requests().size(), 1u);  // only /moved reached the server
}

TEST_F(HttpClientTest, ClosedOrBrokenRepliesFail) {
  FakeReply closing;
  closing.close_without_reply = true;
  server_.script("/close", closing);
  FakeReply raw;
  raw.raw = "this is not HTTP\r\n\r\n";
  server_.script("/raw", raw);
  auto c = client();
  EXPECT_FALSE(send(*c, get("/close")).ok());
  EXPECT_FALSE(send(*c, get("/raw")).ok());
  // The client recovers and goes on with a new connection.
  server_.script("/fine", FakeReply::text(200, "fine"));
  auto fine = send(*c, get("/fine"));
  ASSERT_TRUE(fine.ok()) << fine.error();
  EXPECT_EQ(fine->body, "fine");
}

TEST_F(HttpClientTest, ReplyBodyBeyondTheCapFails) {
  HttpClientOptions options;
  options.max_body_bytes = 1000;
  auto c = client(options);
  server_.script("/fits", FakeReply::text(200, std::string(1000, 'a')));
  auto fits = send(*c, get("/fits"));
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->body.size(), 1000u);

  server_.script("/large", FakeReply::text(200, std::string(1001, 'a')));
  auto large = send(*c, get("/large"));
  ASSERT_FALSE(large.ok());
  EXPECT_NE(large.error().find("the reply body is larger than 1000 bytes"), std::string::npos)
      << large.error();
  // The client goes on serving.
  EXPECT_TRUE(send(*c, get("/fits")).ok());
  EXPECT_EQ(HttpClientOptions{}.max_body_bytes, std::size_t{4} << 20);
}

TEST_F(HttpClientTest, ErrorTextsHideUserInfoAndQuery) {
  auto c = client();
  FakeReply closing;
  closing.close_without_reply = true;
  server_.script("/p", closing);
  auto reply = send(*c, {"GET", "https://user:SENTINEL@127.0.0.1:" + std::to_string(server_.port()) +
                                    "/p?key=SENTINEL",
                         {}, std::nullopt});
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error().find("SENTINEL"), std::string::npos) << reply.error();
}

// One request of ManyConcurrentRequests. Its state comes in as parameters:
// a lambda coroutine's captures would die with the closure before it runs.
awaitable<void> send_and_count(HttpClient& client, HttpRequest request, std::string expected,
                               std::atomic<int>& good, std::atomic<int>& finished, int count,
                               std::promise<void>& all_done) {
  auto r = co_await client.send(std::move(request));
  if (r.ok() && r->body == expected) ++good;
  if (++finished == count) all_done.set_value();
}

TEST_F(HttpClientTest, ManyConcurrentRequests) {
  server_.route("/n", [](const RecordedRequest& r) { return FakeReply::text(200, r.target); });
  auto c = client();
  constexpr int kCount = 40;
  std::atomic<int> good{0};
  std::atomic<int> finished{0};
  std::promise<void> all_done;
  for (int i = 0; i < kCount; ++i) {
    const std::string target = "/n?i=" + std::to_string(i);
    spawn_detached(send_and_count(*c, get(target), target, good, finished, kCount, all_done));
  }
  all_done.get_future().wait();
  EXPECT_EQ(good.load(), kCount);
}

TEST(HttpClientCreate, UnreadableExtraCaFails) {
  HttpClientOptions options;
  options.extra_ca_file = "/nonexistent/ca.pem";
  auto made = HttpClient::create(options);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().rfind("Failed to create HTTP client: ", 0), 0u) << made.error();
}

}  // namespace
