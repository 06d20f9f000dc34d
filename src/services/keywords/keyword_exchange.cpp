/*
 * Builds the parts of a keyword request and sends it by POST through one HttpClient shared by the
 * whole process. send_keyword_request wraps exchange_with_keyword_server and decodes the body
 * whatever the HTTP status; callers that need the status use the inner function. The address is
 * sent as given, so the https rewrite happens only if the caller has run it through
 * keyword_server_url first.
 */
#include "services/keywords/keyword_exchange.h"

#include <cctype>
#include <mutex>

#include "core/app_settings.h"
#include "runtime/http_client.h"

#include "utils/utf8.h"

namespace {

bool starts_with_http_prefix(std::string_view text, size_t at) {
  static constexpr std::string_view kPrefix = "http://";
  // Needs at <= text.size(), or the unsigned subtraction wraps; the caller's loop condition
  // ensures it.
  if (text.size() - at < kPrefix.size()) return false;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    // tolower is undefined for negative values other than EOF, which a non-ASCII byte can be where
    // char is signed, hence the cast.
    if (std::tolower(static_cast<unsigned char>(text[at + i])) != kPrefix[i]) return false;
  }
  return true;
}

}  // namespace

std::string keyword_server_url(std::string_view stored_address, std::string_view method_path) {
  std::string url;
  url.reserve(stored_address.size() + method_path.size() + 4);
  for (size_t i = 0; i < stored_address.size();) {
    if (starts_with_http_prefix(stored_address, i)) {
      url += "https://";
      i += 7;
    } else {
      url += stored_address[i++];
    }
  }
  url += method_path;
  return url;
}

std::string keyword_request_file_name(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // "/a/b.jpg//" has been cut to "/a/b.jpg" by now and gives "b.jpg"; "/" keeps its one slash, so
  // its name is empty and becomes "unknown".
  const size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == ".." || !is_valid_utf8(name)) return "unknown";
  return std::string(name);
}

std::string keyword_request_body(const KeywordRequest& request) {
  json body = {{"base64Image", request.base64Image}, {"filename", request.filename},
               {"function", request.function},       {"imageType", request.imageType},
               {"userid", request.userid}};
  // Without a preinput the key is left out, not sent as null.
  if (request.preinput) body["preinput"] = *request.preinput;
  return to_compact_text(body);
}

namespace {

// A keyword reply carries texts for one image: far below this.
constexpr std::size_t kKeywordReplyLimit = std::size_t{16} << 20;

// One client for every keyword request, with a fresh connection each time:
// nothing is kept between requests. Built on first use; the time limit is
// set per request, so a changed setting applies to the next one.
Result<HttpClient*> keyword_client() {
  static std::mutex mutex;
  static HttpClient* client = nullptr;
  static std::optional<std::string> failure;
  std::lock_guard lock(mutex);
  if (!client && !failure) {
    HttpClientOptions options;
    options.reuse_connections = false;
    options.max_body_bytes = kKeywordReplyLimit;
    // Read only when the client is built, so a later change of this setting does not reach an
    // existing client.
    options.extra_ca_file = app_settings().extra_ca_file;
    auto built = HttpClient::create(std::move(options));
    if (built) {
      // Ownership is given up and the client is never deleted, so the pointer stays valid for
      // requests still suspended in send.
      client = built.value().release();
    } else {
      // A failure is remembered too: later calls return the same text without another attempt.
      failure = built.error();
    }
  }
  if (failure) return fail(*failure);
  return client;
}

}  // namespace

awaitable<Result<KeywordExchangeReply>> exchange_with_keyword_server(std::string address, std::string token,
                                                                     KeywordRequest request) {
  auto client = keyword_client();
  if (!client) co_return std::move(client).take_error();
  const std::string authorization = "Bearer " + token;
  if (!is_valid_header_value(authorization)) co_return fail(std::string(kUnsendableTokenError));
  HttpRequest http{"POST", std::move(address), {}, keyword_request_body(request)};
  http.set_header("Content-Type", "application/json");
  http.set_header("Authorization", authorization);
  http.set_header("Accept", "*/*");
  const std::chrono::milliseconds limit = app_settings().keyword_request_limit;
  auto reply = co_await client.value()->send(std::move(http), ReadReply::kWhole, limit);
  if (!reply) co_return std::move(reply).take_error();
  co_return KeywordExchangeReply{reply->status, std::move(reply->body)};
}

// as_received is handed on only after the exchange has been awaited, so it must stay valid until
// this coroutine finishes.
awaitable<Result<json>> send_keyword_request(std::string address, std::string token, KeywordRequest request,
                                             json* as_received) {
  auto reply = co_await exchange_with_keyword_server(std::move(address), std::move(token), std::move(request));
  if (!reply) co_return std::move(reply).take_error();
  co_return decode_keyword_reply(reply->body, as_received);
}
