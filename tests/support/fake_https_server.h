// FakeHttpsServer: an HTTPS/1.1 server on 127.0.0.1 (a free port) for tests.
//
// It records every request (method, target, headers in arrival order, body,
// and which connection carried it) and answers by path: a reply scripted for
// the path is used once, in order; otherwise the path's route answers;
// otherwise 404. A reply can carry any status, reason phrase, headers and
// raw body bytes, wait (delay, or until a Gate is released), close the
// connection without answering, or send its head and half its body and then
// stall. The certificate comes from a TestCa made for the server.
//
// Replies are chosen and written on the server's own thread; the recording
// and scripting calls may be used from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "test_ca.h"
#include "utils/json.h"

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next...

  std::string path() const;  // the target without its query
  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
  // How many headers of that name were sent.
  std::size_t header_count(std::string_view name) const;
};

// A latch the test opens: replies that wait on it go out once released.
class Gate {
 public:
  void release();
  bool released() const;

 private:
  mutable std::mutex mutex_;
  bool released_ = false;
};

struct FakeReply {
  int status = 200;
  std::optional<std::string> reason;  // absent: the standard phrase
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // raw bytes
  // Content-Length is added from the body unless `headers` has one.
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Gate> hold;                 // answer only once released
  bool close_without_reply = false;           // close the connection instead
  std::shared_ptr<Gate> stall_body;           // head + half the body, the rest once released
  bool close_after = false;                   // close the connection after this reply
  std::optional<std::string> raw;             // these exact bytes instead of a formatted reply

  // `status` with the body as compact JSON and Content-Type application/json.
  static FakeReply json_body(int status, const json& body);
  static FakeReply text(int status, std::string body, std::string content_type = "text/plain");
};

class FakeHttpsServer {
 public:
  using Route = std::function<FakeReply(const RecordedRequest&)>;

  // Starts listening on 127.0.0.1, port 0, with a certificate of `ca`
  // (a fresh CA when none is given). Throws when it cannot start.
  explicit FakeHttpsServer(std::shared_ptr<TestCa> ca = nullptr);
  ~FakeHttpsServer();
  // Ends serving (idempotent; the destructor does it too). A server that
  // lives until the process exits is stopped by stop_at_exit().
  void stop();
  // Stops this server before the exit's clean-up runs, OpenSSL's among it:
  // a handshake still running on the server's thread then would crash.
  void stop_at_exit();
  FakeHttpsServer(const FakeHttpsServer&) = delete;
  FakeHttpsServer& operator=(const FakeHttpsServer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>"
  std::string base_url() const;
  const TestCa& ca() const { return *ca_; }
  std::shared_ptr<TestCa> shared_ca() const { return ca_; }

  // The route of a path (exact match, query ignored); replaces an older one.
  void route(const std::string& path, Route answer);
  // One reply for the next request to `path`, before its route; several are
  // used in the order given.
  void script(const std::string& path, FakeReply reply);
  // Forgets scripts and records (routes stay); the connection count goes on.
  void reset();

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  // Waits until at least `count` requests have arrived; false after `limit`.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  int connections_accepted() const;
  int handshakes_failed() const;
  // The most requests that were waiting for their reply at one moment.
  int max_requests_in_flight() const;

 private:
  struct Impl;
  std::shared_ptr<TestCa> ca_;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};
