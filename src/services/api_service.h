// ApiService: the client of the maker's service API (the payload of
// API_SERVICE).
//
// It holds the service's base URL, the one HTTP client that every service
// request shares (connections are kept and reused), and the Authorization
// value set at sign-in. REQUIRES: every operation runs while the caller holds
// API_SERVICE, so the service sees one request at a time from us.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "runtime/executors.h"
#include "runtime/http_client.h"
#include "runtime/log_secrets.h"
#include "services/api_records.h"
#include "utils/result.h"

// The five fee deductions, one per generation method.
enum class Deduction { kNormal, kGetty, kPrompt, kGettyEnhanced, kNormalEnhanced };

// A deduction's service path and the name its log lines carry.
struct DeductionRoute {
  Deduction kind;
  std::string_view path;      // "/api/client_insertdeductions"
  std::string_view log_name;  // "deduct_normal"
};
const DeductionRoute& deduction_route(Deduction kind);

class ApiService {
 public:
  // REQUIRES: `base_url` is an https origin without a trailing slash.
  ApiService(std::string base_url, std::unique_ptr<HttpClient> client);
  ApiService(const ApiService&) = delete;
  ApiService& operator=(const ApiService&) = delete;

  const std::string& base_url() const { return base_url_; }
  HttpClient& client() { return *client_; }

  // Stores "Bearer " + the trimmed token as the Authorization value. A blank
  // token, or one that cannot be a header value, is refused with a log line
  // (which shows the length, never the token) and the stored value stays.
  awaitable<void> set_auth_token(std::string token);

  // Whether an Authorization value is stored.
  bool has_auth_header() const;

  // A request on the shared client, carrying the stored Authorization value
  // when one is stored. Nothing is sent. Fails with kUnsendableTokenError
  // while the token set last cannot be a header value.
  Result<HttpRequest> authorized_request(std::string method, std::string url) const;

  // POST /api/client_getbalance with {"version": app version}. Success is
  // judged by the reply body's `status` (200) and `data`, never by the HTTP
  // status. Fails with the client's error, "Failed to parse response: ...",
  // the reply's `message`, or "No data in response".
  awaitable<Result<BalanceData>> get_balance();

  // POST /api/client_getsetting_latestclientversion without Authorization or
  // body. Gives `data.latestclientversion` unchanged, or fails with the
  // client's or reader's error, or "Failed to get latest client version".
  awaitable<Result<std::string>> get_latest_client_version();

  // One fee deduction to `base_url` + its path, {"filename","userid"} as
  // JSON strings. Done once the reply's head has arrived, whatever its
  // status; fails only when the request cannot be sent.
  awaitable<Result<void>> deduct(Deduction kind, std::string base_url, std::string user_id, std::string file_name);
  awaitable<Result<void>> deduct_normal(std::string base_url, std::string user_id, std::string file_name);
  awaitable<Result<void>> deduct_getty(std::string base_url, std::string user_id, std::string file_name);
  awaitable<Result<void>> deduct_prompt(std::string base_url, std::string user_id, std::string file_name);
  awaitable<Result<void>> deduct_getty_enhanced(std::string base_url, std::string user_id, std::string file_name);
  awaitable<Result<void>> deduct_normal_enhanced(std::string base_url, std::string user_id, std::string file_name);

 private:
  std::string base_url_;
  std::unique_ptr<HttpClient> client_;
  mutable std::shared_mutex auth_mutex_;   // held only to copy or replace the value
  std::optional<std::string> auth_header_;  // "Bearer <token>"
  TrackedSecret sent_token_;                // the token in auth_header_, hidden while it is sent
  bool token_unsendable_ = false;           // the last token set could not be a header value
};

// The user agent of every service request: "vornak-termforgebox/<version>"
// and the web-view shell's name in parentheses.
std::string service_user_agent();

// The HTTP client settings of the service client, with `extra_ca_file`
// trusted besides the built-in roots.
HttpClientOptions service_client_options(std::string extra_ca_file);

// A new ApiService from app_settings(): base URL, extra CA file. Fails with
// the HTTP client's creation error.
Result<std::unique_ptr<ApiService>> create_api_service();

// The keyword server's URL chosen from a balance record (the preferred field
// first, a blank one skipped), with white space and backticks cleaned from
// its ends; empty when neither field has one.
std::string pick_keyword_server_url(const BalanceData& balance);

// A keyword server URL with white space, then backticks, then white space
// removed from both ends.
std::string clean_keyword_server_url(std::string_view url);
