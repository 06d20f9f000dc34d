#include "shell/app_schemes.h"

#include <gio/gunixinputstream.h>
#include <libsoup/soup.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "config/asset_serving.h"
#include "runtime/log.h"

namespace {

// The request's path as it arrived (still percent-encoded), with its query
// and fragment; the serving functions drop those.
std::string request_path(WebKitURISchemeRequest* request) {
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return "/";
  auto path_start = uri.find_first_of("/?#", scheme_end + 3);
  if (path_start == std::string_view::npos) return "/";
  return std::string(uri.substr(path_start));
}

AssetRequest asset_request(WebKitURISchemeRequest* request) {
  AssetRequest asset;
  asset.path = request_path(request);
  asset.allow_origin = std::string(kAppOrigin);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* range = soup_message_headers_get_one(headers, "Range")) asset.range = range;
  }
  return asset;
}

// Finishes `request` with the response's status and headers and `body`.
// REQUIRES: main thread.
void finish(WebKitURISchemeRequest* request, const AssetResponse& answer, GInputStream* body) {
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(body, static_cast<gint64>(answer.content_length()));
  const std::string reason(answer.reason());
  webkit_uri_scheme_response_set_status(response, answer.status, reason.c_str());
  if (auto type = answer.header("Content-Type"))
    webkit_uri_scheme_response_set_content_type(response, type->c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void finish_in_memory(WebKitURISchemeRequest* request, const AssetResponse& answer) {
  auto body = read_whole_body(answer);
  std::string bytes = body ? std::move(body.value()) : std::string();
  GBytes* data = g_bytes_new(bytes.data(), bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  finish(request, answer, stream);
  g_object_unref(stream);
  g_bytes_unref(data);
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  // Embedded files: no disk access, decompressed on the spot.
  finish_in_memory(request,
                   serve_app(asset_request(request), embedded_assets(), context->content_security_policy));
}

// One local-image request, handed from its thread to the main thread once
// the file has been opened and checked.
struct PendingImage {
  WebKitURISchemeRequest* request;  // owned reference
  std::shared_ptr<const AssetResponse> response;
  int read_end = -1;  // socket the view reads the body from; -1: in memory
};

gboolean finish_image_on_main_thread(gpointer data) {
  std::unique_ptr<PendingImage> pending(static_cast<PendingImage*>(data));
  if (pending->read_end < 0) {
    finish_in_memory(pending->request, *pending->response);
  } else {
    GInputStream* stream = g_unix_input_stream_new(pending->read_end, TRUE);
    finish(pending->request, *pending->response, stream);
    g_object_unref(stream);
  }
  g_object_unref(pending->request);
  return G_SOURCE_REMOVE;
}

// Writes the body into the socket until it ends, the file fails or the view
// stops reading (the request was cancelled).
void stream_body(std::shared_ptr<const AssetResponse> response, int write_end) {
  AssetBodyReader reader(std::move(response));
  char buffer[64 * 1024];
  for (;;) {
    auto got = reader.read(buffer, sizeof buffer);
    if (!got) {
      log_error("[WARN] local image read failed: " + got.error());
      break;
    }
    if (got.value() == 0) break;
    size_t sent = 0;
    while (sent < got.value()) {
      ssize_t n = send(write_end, buffer + sent, got.value() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        close(write_end);
        return;
      }
      sent += static_cast<size_t>(n);
    }
  }
  close(write_end);
}

void serve_asset_request(WebKitURISchemeRequest* request, gpointer) {
  g_object_ref(request);
  AssetRequest asset = asset_request(request);
  // Opening, checking and reading a local file may block: none of it runs on
  // the main thread. Images are streamed, never held whole in memory.
  std::thread([request, asset = std::move(asset)] {
    auto response = std::make_shared<const AssetResponse>(serve_local_image(asset));
    auto* pending = new PendingImage{request, response, -1};
    int ends[2];
    if (response->file && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) == 0) {
      pending->read_end = ends[0];
      g_idle_add_full(G_PRIORITY_DEFAULT, finish_image_on_main_thread, pending, nullptr);
      stream_body(response, ends[1]);
    } else {
      g_idle_add_full(G_PRIORITY_DEFAULT, finish_image_on_main_thread, pending, nullptr);
    }
  }).detach();
}

}  // namespace

void register_app_schemes(WebKitWebContext* web_context, const AppContext& context) {
  const std::string app(kAppScheme), asset(kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context, app.c_str(), serve_app_request,
                                         const_cast<AppContext*>(&context), nullptr);
  webkit_web_context_register_uri_scheme(web_context, asset.c_str(), serve_asset_request, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  for (const std::string& scheme : {app, asset}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  }
}
