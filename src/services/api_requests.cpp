// The requests ApiService sends: balance, latest version and the fee
// deductions. Replies are judged by their JSON body, never by the HTTP
// status.
#include "config/build_settings.h"
#include "runtime/log.h"
#include "runtime/log_secrets.h"
#include "services/api_service.h"
#include "utils/json.h"

namespace {

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// Fails on the first of these: the request cannot be prepared, sending fails, the body does not
// decode, the service's status is not 200, or `data` is absent.
awaitable<Result<BalanceData>> ApiService::get_balance() {
  const std::string url = base_url_ + "/api/client_getbalance";
  log_out("[DEBUG] get_balance - URL: " + url);
  log_out("[DEBUG] get_balance - Has auth token: " + bool_text(has_auth_header()));

  auto prepared = authorized_request("POST", url);
  if (!prepared) co_return std::move(prepared).take_error();
  HttpRequest request = std::move(prepared).value();
  request.set_header("Content-Type", "application/json");
  request.body = to_compact_text(json{{"version", build_settings::kAppVersion}});

  auto reply = co_await client_->send(std::move(request));
  if (!reply) co_return std::move(reply).take_error();
  const std::string text = reply->text();
  log_out("[DEBUG] get_balance - Response status: " + reply->status_text());
  // Hidden before the words are joined on: a short secret is recognised only while the body stands
  // as a text of its own.
  log_out("[DEBUG] get_balance - Response body: " + hide_secret_value(text));

  auto decoded = decode_balance_response(text);
  // The decoder's error never quotes the input, so only the appended body needs hiding.
  if (!decoded)
    co_return fail("Failed to parse response: " + decoded.error() + ". Body: " + hide_secret_value(text));
  // Checked before `data`, so that a refusal without data gives the service's own message instead
  // of "No data in response".
  if (decoded->status != 200) co_return fail(decoded->message);
  if (!decoded->data) co_return fail("No data in response");
  // Refers into `decoded`, which must stay alive until co_return has copied the record.
  const BalanceData& balance = *decoded->data;
  log_out("[DEBUG] get_balance - Balance: " + std::to_string(balance.balance) +
          ", IsOverdue: " + bool_text(balance.isoverdue));
  co_return balance;
}

awaitable<Result<std::string>> ApiService::get_latest_client_version() {
  // Sent without authorized_request: this request carries no Authorization.
  HttpRequest request{"POST", base_url_ + "/api/client_getsetting_latestclientversion", {}, std::nullopt};
  request.set_header("Content-Type", "application/json");

  auto reply = co_await client_->send(std::move(request));
  if (!reply) co_return std::move(reply).take_error();
  // The body must be UTF-8 JSON as it stands; the reader refuses bad bytes.
  auto decoded = decode_api_response(reply->body);
  // Passed on as it is, without the body that get_balance adds to its error.
  if (!decoded) co_return std::move(decoded).take_error();
  // Another status, absent data, data that is no object and a version that is missing or no string
  // all end in the one error below; the service's message is not passed on.
  if (decoded->status == 200 && decoded->data && decoded->data->is_object()) {
    auto version = decoded->data->find("latestclientversion");
    if (version != decoded->data->end() && version->is_string()) co_return version->get<std::string>();
  }
  co_return fail("Failed to get latest client version");
}

// The common path of the five deductions, which differ only in the route chosen by `kind`. The
// strings are taken by value because a coroutine keeps its parameters across suspension, while a
// reference could outlive the caller's string.
awaitable<Result<void>> ApiService::deduct(Deduction kind, std::string base_url, std::string user_id,
                                           std::string file_name) {
  const DeductionRoute& route = deduction_route(kind);
  const std::string tag = "[DEBUG " + std::string(route.log_name) + "] ";
  const std::string url = base_url + std::string(route.path);
  log_error(tag + "Sending request to: " + url);
  // Each value is hidden on its own before it joins the line, so that a short secret still counts
  // as a whole value.
  log_error(tag + "userid: " + hide_secret_value(user_id) + ", filename: " + hide_secret_value(file_name));

  auto prepared = authorized_request("POST", url);
  if (!prepared) co_return std::move(prepared).take_error();
  HttpRequest request = std::move(prepared).value();
  request.set_header("Content-Type", "application/json");
  // The id goes out as a JSON string, also when it consists of digits only: 42 is sent as "42".
  request.body = to_compact_text(json{{"filename", file_name}, {"userid", user_id}});

  // Done as soon as the head arrives: the body is never read.
  auto reply = co_await client_->send(std::move(request), ReadReply::kHeadOnly);
  if (!reply) co_return std::move(reply).take_error();
  // The status is only logged and does not change the result: once the head has arrived, the
  // deduction counts as sent.
  log_error(tag + "Response status: " + reply->status_text());
  co_return Result<void>{};
}

// Not a coroutine itself: it returns deduct's awaitable, and its own parameters are gone by the
// time that is awaited. The strings must therefore be moved into deduct, not referred to; the same
// holds for the four below.
awaitable<Result<void>> ApiService::deduct_normal(std::string base_url, std::string user_id, std::string file_name) {
  return deduct(Deduction::kNormal, std::move(base_url), std::move(user_id), std::move(file_name));
}
awaitable<Result<void>> ApiService::deduct_getty(std::string base_url, std::string user_id, std::string file_name) {
  return deduct(Deduction::kGetty, std::move(base_url), std::move(user_id), std::move(file_name));
}
awaitable<Result<void>> ApiService::deduct_prompt(std::string base_url, std::string user_id, std::string file_name) {
  return deduct(Deduction::kPrompt, std::move(base_url), std::move(user_id), std::move(file_name));
}
awaitable<Result<void>> ApiService::deduct_getty_enhanced(std::string base_url, std::string user_id,
                                                          std::string file_name) {
  return deduct(Deduction::kGettyEnhanced, std::move(base_url), std::move(user_id), std::move(file_name));
}
awaitable<Result<void>> ApiService::deduct_normal_enhanced(std::string base_url, std::string user_id,
                                                           std::string file_name) {
  return deduct(Deduction::kNormalEnhanced, std::move(base_url), std::move(user_id), std::move(file_name));
}
