// HttpClient: HTTPS requests as awaitables, carried by one libcurl multi
// handle that a thread of the client's own drives.
//
// Every request speaks HTTP/1.1 over TLS only (https URLs), verifies the
// server's certificate and host name against the root set built into the
// program (plus one optional extra CA file, which tests use), follows no
// redirect and ends after its total time limit (the one given to send(),
// else the client's), measured from the start of connecting until the reply
// body has been read. A client either keeps its connections for reuse (the
// service client) or opens a fresh one for every request (the keyword client).
//
// A request is sent at most once. libcurl would send it again on a new
// connection when a kept one closes before any reply byte arrives; the
// client refuses that second send, and the request fails instead.
//
// A client is shared by any number of tasks; send() may be called from any
// thread. No copying.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/executors.h"
#include "utils/result.h"

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;
  std::vector<HttpHeader> headers;
  std::optional<std::string> body;  // absent: no body

  // Replaces every header of that name (case-insensitive) with this one.
  void set_header(std::string_view name, std::string_view value);
};

// A header value holds no control byte but the tab (bytes from 0x80 up are
// accepted), so it can neither end the line early nor start another one.
// send() refuses a request with any other header value.
bool is_valid_header_value(std::string_view value);

// Every request that would carry a sign-in token that cannot be a header
// value fails with this, before anything is sent.
inline constexpr std::string_view kUnsendableTokenError =
    "Invalid token: it cannot be sent in a request header";

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;  // raw bytes; empty when only the head was read

  // "200 OK": the code and its standard reason phrase.
  std::string status_text() const;
  // The first header of that name (case-insensitive), if any.
  std::optional<std::string> header(std::string_view name) const;
  // The body as UTF-8 text, decoded by the charset that Content-Type names
  // (UTF-8 when it names none or one we do not know); undecodable bytes
  // become U+FFFD.
  std::string text() const;
};

// The standard reason phrase of a status code; empty for a code without one.
std::string_view http_reason_phrase(int status);
// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string http_status_text(int status);

// What the caller wants of the reply.
enum class ReadReply {
  kWhole,     // head and body
  kHeadOnly,  // complete as soon as the head has arrived; the body is not kept
};

struct HttpClientOptions {
  std::string user_agent;  // sent on every request
  std::chrono::milliseconds total_limit = std::chrono::seconds(30);
  bool reuse_connections = true;       // false: a fresh connection per request
  long max_idle_connections = 100;     // kept for reuse (with reuse_connections)
  std::chrono::seconds keep_alive_idle = std::chrono::seconds(60);  // TCP keep-alive
  std::filesystem::path extra_ca_file;  // PEM certificates trusted besides the roots
  // A reply body longer than this fails the request with "the reply body is
  // larger than N bytes"; reading stops there.
  std::size_t max_body_bytes = std::size_t{4} << 20;
};

class HttpClient {
 public:
  // Builds a client and starts its thread. Fails with "Failed to create HTTP
  // client: " and the reason (libcurl cannot start, the extra CA file cannot
  // be read or holds no certificate).
  static Result<std::unique_ptr<HttpClient>> create(HttpClientOptions options);

  // Stops the thread; requests still running fail with "HTTP client shut down".
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `request` and resumes the caller on its own executor with the
  // reply or the transport's error text (connection, TLS, time limit, a URL
  // that cannot be used). Any HTTP status is a reply, not an error. Error
  // texts name the URL without user information or query. `total_limit`,
  // when given, replaces the client's limit for this request.
  awaitable<Result<HttpResponse>> send(HttpRequest request, ReadReply read = ReadReply::kWhole,
                                       std::optional<std::chrono::milliseconds> total_limit = std::nullopt);

  const HttpClientOptions& options() const { return options_; }

 private:
  class Engine;
  HttpClient(HttpClientOptions options, void* trust_store, void* multi);

  HttpClientOptions options_;
  void* trust_store_;  // X509_STORE: built-in roots plus the extra CA, shared by every handshake
  std::unique_ptr<Engine> engine_;
};

// The root certificate authorities built into the program (PEM).
std::string_view embedded_root_certificates();
