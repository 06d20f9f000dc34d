/*
 * Sets up the shared service client and decides which Authorization value its requests carry.
 * create_api_service combines the app settings with a configured HttpClient and passes on that
 * client's error when it cannot be made. After that, set_auth_token replaces the token state under
 * an exclusive lock, and authorized_request reads it under a shared one. The remaining functions
 * are lookups and text cleaning that touch no ApiService state.
 */
#include "services/api_service.h"

#include <mutex>

#include "config/build_settings.h"
#include "core/app_settings.h"
#include "core/state_objects.h"
#include "runtime/log.h"
#include "utils/white_space.h"

StateObject<ApiService> API_SERVICE{[]() { return create_api_service(); }};

namespace {

// Strips whole runs from both ends and leaves inner backticks: "``a`b`" gives "a`b". The result
// points into the caller's text.
std::string_view trim_backticks(std::string_view text) {
  while (!text.empty() && text.front() == '`') text.remove_prefix(1);
  while (!text.empty() && text.back() == '`') text.remove_suffix(1);
  return text;
}

}  // namespace

const DeductionRoute& deduction_route(Deduction kind) {
  static const DeductionRoute routes[] = {
      {Deduction::kNormal, "/api/client_insertdeductions", "deduct_normal"},
      {Deduction::kGetty, "/api/client_insertdeductions_getty", "deduct_getty"},
      {Deduction::kPrompt, "/api/client_insertdeductions_prompt", "deduct_prompt"},
      {Deduction::kGettyEnhanced, "/api/client_insertdeductions_getty_enhanced", "deduct_getty_enhanced"},
      {Deduction::kNormalEnhanced, "/api/client_insertNormalEnhancedDeductions", "deduct_normal_enhanced"},
  };
  // The enumerator's value is the row index, so the table must keep the enum's order: kGetty is 1
  // and gives the deduct_getty row.
  return routes[static_cast<int>(kind)];
}

ApiService::ApiService(std::string base_url, std::unique_ptr<HttpClient> client)
    : base_url_(std::move(base_url)), client_(std::move(client)) {}

awaitable<void> ApiService::set_auth_token(std::string token) {
  const std::string_view trimmed = trim_white_space(token);
  // A blank token changes nothing, so a token_unsendable_ set earlier stays set too.
  if (trimmed.empty()) {
    log_out("[WARN] Attempted to set empty auth token");
    co_return;
  }
  std::string value = "Bearer " + std::string(trimmed);
  const std::string length = std::to_string(trimmed.size());
  if (!is_valid_header_value(value)) {
    log_out("[ERROR] Failed to create authorization header: failed to parse header value. Token length: " + length);
    // Requests that would carry the token now refuse instead of going out
    // without it, or with the one set before.
    std::unique_lock lock(auth_mutex_);
    // auth_header_ keeps its old value here, so has_auth_header can be true while
    // authorized_request fails.
    token_unsendable_ = true;
    co_return;
  }
  // The three fields change under one lock, so a request being built cannot pair the new header
  // with the old flag.
  std::unique_lock lock(auth_mutex_);
  sent_token_ = std::string(trimmed);
  auth_header_ = std::move(value);
  token_unsendable_ = false;
  log_out("[DEBUG] Auth token set successfully, length: " + length);
}

bool ApiService::has_auth_header() const {
  std::shared_lock lock(auth_mutex_);
  return auth_header_.has_value();
}

Result<HttpRequest> ApiService::authorized_request(std::string method, std::string url) const {
  HttpRequest request{std::move(method), std::move(url), {}, std::nullopt};
  std::shared_lock lock(auth_mutex_);
  // Tested before the header, because an older auth_header_ may still be stored.
  if (token_unsendable_) return fail(std::string(kUnsendableTokenError));
  if (auth_header_) request.set_header("Authorization", *auth_header_);
  return request;
}

std::string service_user_agent() {
  return std::string("vornak-termforgebox/") + build_settings::kAppVersion + " (WebKitGTK)";
}

HttpClientOptions service_client_options(std::string extra_ca_file) {
  HttpClientOptions options;
  options.user_agent = service_user_agent();
  options.total_limit = std::chrono::seconds(30);
  options.reuse_connections = true;
  options.max_idle_connections = 100;
  options.keep_alive_idle = std::chrono::seconds(60);
  options.extra_ca_file = std::move(extra_ca_file);
  return options;
}

Result<std::unique_ptr<ApiService>> create_api_service() {
  const AppSettings& settings = app_settings();
  auto client = HttpClient::create(service_client_options(settings.extra_ca_file));
  if (!client) return std::move(client).take_error();
  return std::make_unique<ApiService>(settings.service_base_url, std::move(client).value());
}

std::string pick_keyword_server_url(const BalanceData& balance) {
  std::string_view chosen;
  if (balance.serverlessurl_for_version && !is_blank(*balance.serverlessurl_for_version)) {
    chosen = *balance.serverlessurl_for_version;
  } else if (balance.serverlessurl && !is_blank(*balance.serverlessurl)) {
    chosen = *balance.serverlessurl;
  } else {
    return {};
  }
  return clean_keyword_server_url(chosen);
}

std::string clean_keyword_server_url(std::string_view url) {
  // The first trim exposes the backticks and the last removes the spaces they enclosed: " ` abc `
  // " becomes "` abc `", then " abc ", then "abc".
  return std::string(trim_white_space(trim_backticks(trim_white_space(url))));
}
