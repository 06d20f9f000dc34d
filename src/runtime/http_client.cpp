/*
 * Sends HTTPS requests for coroutines through one libcurl multi handle driven by a dedicated
 * thread. HttpClient::send checks the headers, sets up a heap-held Transfer and hands it to the
 * Engine, whose thread adds it to the multi handle. While libcurl runs, its callbacks fill the
 * Transfer's reply, and the outcome is posted back to the executor of the waiting coroutine. A
 * mutex guards the queue between callers and the thread; a Transfer has one owner at a time and
 * needs no lock of its own. The trust store is built once in create and shared by the TLS
 * contexts, so it is freed after the Engine has stopped.
 */
#include "runtime/http_client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/http_text.h"
#include "utils/ascii.h"

namespace {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  // The end also loses CR and LF, because libcurl passes header lines with their line ending. The
  // blank line "\r\n" that closes a head thus becomes empty.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n'))
    text.remove_suffix(1);
  return text;
}

// A header name is an HTTP token.
bool is_valid_header_name(std::string_view name) {
  if (name.empty()) return false;
  // Taken as unsigned char so that bytes from 0x80 up count as large values and fail the 0x7F
  // test, instead of being negative. The range test covers controls, space and DEL; the list holds
  // the separators.
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7F || std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  }
  return true;
}

// The URL as it may appear in an error text: no user information, no query.
std::string url_for_errors(const std::string& url) {
  CURLU* handle = curl_url();
  if (!handle) return {};
  std::string shown;
  if (curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    curl_url_set(handle, CURLUPART_USER, nullptr, 0);
    curl_url_set(handle, CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(handle, CURLUPART_QUERY, nullptr, 0);
    curl_url_set(handle, CURLUPART_FRAGMENT, nullptr, 0);
    char* text = nullptr;
    if (curl_url_get(handle, CURLUPART_URL, &text, 0) == CURLUE_OK && text) {
      shown = text;
      curl_free(text);
    }
  }
  curl_url_cleanup(handle);
  return shown;
}

std::string failure_text(const std::string& url, std::string_view detail) {
  // A URL that libcurl can't parse comes back empty and is left out altogether, since its private
  // parts could not be stripped.
  const std::string shown = url_for_errors(url);
  if (shown.empty()) return "error sending request: " + std::string(detail);
  return "error sending request for url (" + shown + "): " + std::string(detail);
}

// Clients may be created on several threads at once; call_once makes the later ones wait until the
// global set-up is finished.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The certificates of a PEM text, in order; unreadable entries are skipped.
std::vector<X509*> read_certificates(std::string_view pem) {
  std::vector<X509*> certificates;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return certificates;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!infos) return certificates;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) {
      // The info list drops its own reference when it is freed below, so each certificate kept
      // needs one more. The caller owns those references and must release them with X509_free.
      X509_up_ref(info->x509);
      certificates.push_back(info->x509);
    }
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
  return certificates;
}

// The built-in roots, parsed once per process (parsing them takes tens of
// milliseconds) and kept until it ends.
const std::vector<X509*>& embedded_roots() {
  static const auto* roots = new std::vector<X509*>(read_certificates(embedded_root_certificates()));
  return *roots;
}

// A new store trusting the built-in roots and `extra`; null when it would
// trust nothing.
X509_STORE* make_trust_store(const std::vector<X509*>& extra) {
  X509_STORE* store = X509_STORE_new();
  if (!store) return nullptr;
  // Counts the certificates that the store accepted. One that it refuses is passed over, and only
  // a store left with none is an error.
  std::size_t count = 0;
  for (const auto* list : {&embedded_roots(), &extra}) {
    for (X509* certificate : *list) count += X509_STORE_add_cert(store, certificate) == 1 ? 1 : 0;
  }
  if (count == 0) {
    X509_STORE_free(store);
    return nullptr;
  }
  return store;
}

// The certificates of the extra CA file; fails when there is none.
Result<std::vector<X509*>> read_extra_ca(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot read CA file " + file.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  // The parser also accepts a text without certificates and gives an empty list, hence the
  // separate test. Nothing needs freeing on that path.
  auto certificates = read_certificates(bytes.str());
  if (certificates.empty()) return fail("no certificate in CA file " + file.string());
  return certificates;
}

// libcurl's hook into each new TLS context: the client's own store replaces
// whatever the context would trust, parsed once instead of per connection.
CURLcode install_trust_store(CURL*, void* ssl_ctx, void* store) {
  auto* trusted = static_cast<X509_STORE*>(store);
  // SSL_CTX_set_cert_store takes over one reference and drops it with the context. Without this
  // extra one, the first context to be freed would take the client's store with it.
  X509_STORE_up_ref(trusted);
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), trusted);
  return CURLE_OK;
}

}  // namespace

void HttpRequest::set_header(std::string_view name, std::string_view value) {
  // Removes each entry of that name whatever its case, so setting "accept" replaces "Accept". The
  // new entry goes to the end of the list.
  std::erase_if(headers, [&](const HttpHeader& h) { return ascii_iequals(h.name, name); });
  headers.push_back({std::string(name), std::string(value)});
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  // Gives the first match in order of arrival; for a header sent several times, the later values
  // must be read from `headers`.
  for (const auto& h : headers) {
    if (ascii_iequals(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::string HttpResponse::status_text() const { return http_status_text(status); }

std::string HttpResponse::text() const {
  return decode_body_text(body, header("Content-Type").value_or(""));
}

std::string_view http_reason_phrase(int status) {
  // A constant table, sorted by status: nothing to build, and nothing torn
  // down at exit while a background request may still read it.
  static constexpr std::pair<int, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  // The binary search finds the first entry not below `status`, which need not be equal: 306 lands
  // on 307 and so yields an empty phrase. New entries must keep the table in ascending order.
  const auto* found = std::lower_bound(std::begin(kPhrases), std::end(kPhrases), status,
                                       [](const auto& entry, int wanted) { return entry.first < wanted; });
  return found != std::end(kPhrases) && found->first == status ? found->second : std::string_view();
}

std::string http_status_text(int status) {
  // 404 gives "404 Not Found"; a status outside the table, such as 306, gives "306 <unknown status
  // code>".
  const std::string_view phrase = http_reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

// One request in flight: its easy handle, what is read so far, and how to
// resume the waiting task (exactly once).
struct Transfer {
  // The easy handle goes first because it still points at the header list, the error buffer and
  // the request body. It must already be out of the multi handle by then.
  ~Transfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  // Later calls do nothing, so a head-only reply answered early is not answered again when its
  // transfer ends. `complete` is moved out before the call, which releases the stored handler once
  // it has run. It must be set before the transfer is submitted.
  void answer(Result<HttpResponse> outcome) {
    if (answered) return;
    answered = true;
    auto resume = std::move(complete);
    resume(std::move(outcome));
  }

  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // Kept here for the whole transfer, because libcurl reads the body from this memory and doesn't
  // copy it.
  HttpRequest request;
  ReadReply read = ReadReply::kWhole;
  std::optional<std::chrono::milliseconds> total_limit;  // absent: the client's
  HttpResponse response;
  std::size_t max_body_bytes = 0;
  bool body_too_large = false;
  // Set at the blank line after a final status (200 or above). A transfer that ends without it is
  // reported as a failure, even when libcurl calls it a success.
  bool head_complete = false;
  bool answered = false;
  int attempts = 0;  // how often libcurl went to send the request (see allow_one_send)
  std::function<void(Result<HttpResponse>)> complete;
  char error_buffer[CURL_ERROR_SIZE] = {};
};

namespace {

// Called by libcurl on the engine's thread, once per header line, status and blank lines included.
// Returning the full length accepts the line; any other number would abort the transfer.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply (100 Continue) is forgotten.
    t.response.headers.clear();
    t.head_complete = false;
    t.response.status = 0;
    // The status is the run of digits after the first space: "HTTP/1.1 200 OK" gives 2, 20, 200.
    // Without a space it stays 0, which never completes the head.
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      int code = 0;
      for (std::size_t i = space + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i)
        code = code * 10 + (line[i] - '0');
      t.response.status = code;
    }
    return length;
  }
  if (trim_blanks(line).empty()) {
    // The blank line after an interim reply such as 100 leaves the head open; the next status line
    // starts it anew. A head-only caller is resumed here, while the transfer itself goes on.
    if (t.response.status >= 200) {
      t.head_complete = true;
      if (t.read == ReadReply::kHeadOnly) t.answer(t.response);
    }
    return length;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t.response.headers.push_back(
        {std::string(trim_blanks(line.substr(0, colon))), std::string(trim_blanks(line.substr(colon + 1)))});
  }
  return length;
}

// libcurl's hook before each send of a request. On a kept connection that the
// peer closes before any reply byte, libcurl sends the same request again on
// a new connection; but the peer may have acted on the first one (charged a
// deduction, checked a password). So the first send is the only one: a second
// attempt aborts the transfer, which then fails.
int allow_one_send(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  // The first call counts to 1 and passes; a second counts to 2 and aborts. finish() reads the
  // same counter to word the error.
  return ++t.attempts == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  // A head-only reply is already answered; the rest is drained so that the
  // connection can serve the next request.
  if (t.read == ReadReply::kWhole) {
    // The body never exceeds the limit, so this subtraction can't wrap, whereas adding the lengths
    // could. With a limit of 10 and 8 bytes held, a chunk of 3 is refused because 3 > 2. A refused
    // chunk has at least one byte, so returning 0 differs from its length and counts as an error.
    if (length > t.max_body_bytes - t.response.body.size()) {
      t.body_too_large = true;
      return 0;  // libcurl ends the transfer with a write error
    }
    t.response.body.append(data, length);
  }
  return length;
}

}  // namespace

// Owns the multi handle and the thread that drives it. Apart from curl_multi_wakeup, which may be
// called from any thread, the multi handle is touched by that thread alone until it has been
// joined.
class HttpClient::Engine {
 public:
  Engine(CURLM* multi) : multi_(multi), thread_([this] { run(); }) {}

  // The order matters: once the thread is joined, nothing else uses the transfers. Active ones are
  // taken out of the multi handle and answered, and clearing the map cleans up their easy handles
  // before the multi handle goes. Requests still queued are answered too, so no coroutine is left
  // waiting.
  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, transfer] : active_) {
      curl_multi_remove_handle(multi_, easy);
      transfer->answer(fail("HTTP client shut down"));
    }
    active_.clear();
    for (auto& transfer : incoming_) transfer->answer(fail("HTTP client shut down"));
    incoming_.clear();
    curl_multi_cleanup(multi_);
  }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(transfer));
      }
    }
    // The pointer tells what happened under the lock: null means that the thread has taken it over
    // and may already be finishing it, so it must not be touched again. Otherwise the engine is
    // stopping, and the request is answered here, outside the lock.
    if (transfer) {
      transfer->answer(fail("HTTP client shut down"));
      return;
    }
    curl_multi_wakeup(multi_);
  }

 private:
  // Each round takes in queued requests, lets libcurl work, collects finished transfers and then
  // sleeps until there is more to do. Stopping is checked once per round, so a shutdown doesn't
  // wait for running transfers.
  void run() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        for (auto& transfer : incoming_) {
          // Read out first, because the handle is needed as the map's key while the Transfer
          // itself is moved away.
          CURL* easy = transfer->easy;
          if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
            transfer->answer(fail(failure_text(transfer->request.url, "cannot start the request")));
            continue;
          }
          active_.emplace(easy, std::move(transfer));
        }
        // Destroys the requests that could not be started, which are already answered; the others
        // are null pointers by now.
        incoming_.clear();
      }
      int running = 0;
      // The header, body and pre-send callbacks run inside this call, without the mutex, so
      // callers can go on submitting.
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        // Handle and result are copied out because removing the handle invalidates the message.
        CURL* easy = message->easy_handle;
        const CURLcode code = message->data.result;
        curl_multi_remove_handle(multi_, easy);
        auto found = active_.find(easy);
        if (found == active_.end()) continue;
        finish(*found->second, code);
        // Frees the Transfer and its easy handle. The connection belongs to the multi handle's
        // cache and can still serve a later request.
        active_.erase(found);
      }
      // Returns early on socket activity or a wakeup. A wakeup sent before the poll begins is not
      // lost but ends it at once, so a request queued in between doesn't wait out the 1000 ms.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  // Turns the end of a transfer into its answer. The more specific causes override libcurl's text:
  // an oversized body would otherwise appear as a write error, and a stopped second send as a
  // callback abort.
  static void finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK && t.head_complete) {
      t.answer(std::move(t.response));
      return;
    }
    std::string detail = t.error_buffer[0] ? std::string(t.error_buffer) : curl_easy_strerror(code);
    if (code == CURLE_OK) detail = "the connection closed before a complete reply";
    if (t.body_too_large)
      detail = "the reply body is larger than " + std::to_string(t.max_body_bytes) + " bytes";
    else if (t.attempts > 1)
      detail = "the connection closed without a reply; the request is not sent again";
    t.answer(fail(failure_text(t.request.url, detail)));
  }

  CURLM* multi_;
  // Guards stopping_ and incoming_, the state that callers share with the thread.
  std::mutex mutex_;
  bool stopping_ = false;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> active_;  // the thread's own
  // Declared last, so that the members above exist before the thread starts using them.
  std::thread thread_;
};

namespace {

// The handle's settings; false when libcurl refuses one of them.
bool configure(Transfer& t, const HttpClientOptions& options, void* trust_store) {
  CURL* e = t.easy;
  bool ok = true;
  // After the first refusal the remaining options are skipped. curl_easy_setopt is variadic and
  // converts nothing, so each value must already have the type that libcurl expects: long for
  // numbers and switches, curl_off_t for the _LARGE options.
  auto set = [&](CURLoption option, auto value) { ok = ok && curl_easy_setopt(e, option, value) == CURLE_OK; };
  const HttpRequest& r = t.request;

  t.max_body_bytes = options.max_body_bytes;
  set(CURLOPT_PRIVATE, &t);
  set(CURLOPT_URL, r.url.c_str());
  set(CURLOPT_ERRORBUFFER, t.error_buffer);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(t.total_limit.value_or(options.total_limit).count()));
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.keep_alive_idle.count()));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Without reuse, each request opens a connection of its own and closes it afterwards.
  if (!options.reuse_connections) {
    set(CURLOPT_FRESH_CONNECT, 1L);
    set(CURLOPT_FORBID_REUSE, 1L);
  }

  // Trust exactly the built-in roots (and the extra CA): no system store.
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
  set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  set(CURLOPT_SSL_CTX_FUNCTION, &install_trust_store);
  set(CURLOPT_SSL_CTX_DATA, trust_store);

  if (!options.user_agent.empty()) set(CURLOPT_USERAGENT, options.user_agent.c_str());

  // HEAD needs NOBODY rather than just a method name; otherwise libcurl would wait for a body that
  // the server doesn't send.
  if (r.method == "GET") {
    set(CURLOPT_HTTPGET, 1L);
  } else if (r.method == "POST") {
    set(CURLOPT_POST, 1L);
  } else if (r.method == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else {
    set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  // CURLOPT_POST is what makes libcurl send a body, so a PUT with a body is set up as a POST whose
  // method name is then replaced. The pointer for an empty body must not be null, as libcurl would
  // then ask its read callback for the data.
  if (r.body || r.method == "POST") {
    // A POST without a body still says so: "Content-Length: 0".
    static const char kNoBody[] = "";
    if (r.method != "POST") {
      set(CURLOPT_POST, 1L);
      set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body ? r.body->size() : 0));
    set(CURLOPT_POSTFIELDS, r.body ? r.body->data() : kNoBody);
  }

  bool has_content_type = false;
  // curl_slist_append copies the text, so the temporary line may go out of scope after each round.
  for (const auto& h : r.headers) {
    has_content_type = has_content_type || ascii_iequals(h.name, "Content-Type");
    // "Name;" is libcurl's way to send a header with an empty value.
    const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // No "Expect: 100-continue" pause, and no form type made up for a body.
  t.header_list = curl_slist_append(t.header_list, "Expect:");
  // A name with nothing after the colon removes the header that libcurl would add by itself.
  if (!has_content_type) t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  set(CURLOPT_HTTPHEADER, t.header_list);

  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, &t);
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, &t);
  set(CURLOPT_PREREQFUNCTION, &allow_one_send);
  set(CURLOPT_PREREQDATA, &t);
  return ok && t.header_list;
}

}  // namespace

// Builds the parts in order and releases what it already holds when a later step fails. On success
// the new client owns both the store and the multi handle.
Result<std::unique_ptr<HttpClient>> HttpClient::create(HttpClientOptions options) {
  init_curl_once();
  // The trust hook needs libcurl's OpenSSL back end.
  const curl_version_info_data* version = curl_version_info(CURLVERSION_NOW);
  // With another TLS back end the hook would be handed something other than an SSL_CTX, so the
  // client refuses to start.
  if (!version->ssl_version || std::string_view(version->ssl_version).find("OpenSSL") == std::string_view::npos)
    return fail("Failed to create HTTP client: libcurl is not built with OpenSSL");
  std::vector<X509*> extra;
  if (!options.extra_ca_file.empty()) {
    auto read = read_extra_ca(options.extra_ca_file);
    if (!read) return fail("Failed to create HTTP client: " + read.error());
    extra = std::move(read).value();
  }
  X509_STORE* store = make_trust_store(extra);
  for (X509* certificate : extra) X509_free(certificate);  // the store holds its own references
  if (!store) return fail("Failed to create HTTP client: no usable root certificates");
  CURLM* multi = curl_multi_init();
  if (!multi) {
    X509_STORE_free(store);
    return fail("Failed to create HTTP client: libcurl cannot start");
  }
  // The connection cache holds the idle connections kept for reuse.
  const long idle = options.reuse_connections ? options.max_idle_connections : 1L;
  curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, idle);
  return std::unique_ptr<HttpClient>(new HttpClient(std::move(options), store, multi));
}

HttpClient::HttpClient(HttpClientOptions options, void* trust_store, void* multi)
    : options_(std::move(options)),
      trust_store_(trust_store),
      engine_(std::make_unique<Engine>(static_cast<CURLM*>(multi))) {}

HttpClient::~HttpClient() {
  engine_.reset();  // no handshake uses the store after this
  X509_STORE_free(static_cast<X509_STORE*>(trust_store_));
}

awaitable<Result<HttpResponse>> HttpClient::send(HttpRequest request, ReadReply read,
                                                 std::optional<std::chrono::milliseconds> total_limit) {
  // Names and values are pasted into header lines, where a CR or LF would begin a header of its
  // own. They are checked before anything is allocated.
  for (const auto& h : request.headers) {
    if (!is_valid_header_name(h.name)) co_return fail(failure_text(request.url, "invalid HTTP header name"));
    if (!is_valid_header_value(h.value)) co_return fail(failure_text(request.url, "failed to parse header value"));
  }
  // On the heap because libcurl keeps pointers to it and into it; its address must stay the same
  // while ownership moves from here to the queue and on to the map.
  auto transfer = std::make_unique<Transfer>();
  transfer->request = std::move(request);
  transfer->read = read;
  transfer->total_limit = total_limit;
  transfer->easy = curl_easy_init();
  if (!transfer->easy || !configure(*transfer, options_, trust_store_))
    co_return fail(failure_text(transfer->request.url, "cannot prepare the request"));

  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<HttpResponse>)>(
      [&](auto handler) {
        // The handler can only be moved, while std::function requires a copyable callable; sharing
        // it through a pointer satisfies both.
        auto shared = std::make_shared<decltype(handler)>(std::move(handler));
        // Posts to the handler's own executor, so the coroutine resumes there and never runs on
        // the engine's thread, where it would hold up the other transfers. It is set before
        // submit, which may answer at once.
        transfer->complete = [shared](Result<HttpResponse> outcome) {
          auto executor = asio::get_associated_executor(*shared);
          asio::post(executor, [shared, outcome = std::move(outcome)]() mutable { (*shared)(std::move(outcome)); });
        };
        engine_->submit(std::move(transfer));
      },
      asio::use_awaitable);
}

bool is_valid_header_value(std::string_view value) {
  // Tab is the one control character allowed. Bytes from 0x80 up pass, and so does an empty value.
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}
