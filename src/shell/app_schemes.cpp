#include "shell/app_schemes.h"

#include <libsoup/soup.h>

#include <string>

#include "shell/placeholder_page.h"

namespace {

void finish_with_bytes(WebKitURISchemeRequest* request, int status, const char* content_type,
                       const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  GBytes* bytes = g_bytes_new(body.data(), body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, content_type);
  SoupMessageHeaders* soup_headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : headers)
    soup_message_headers_append(soup_headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, soup_headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void serve_app_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* context = static_cast<const AppContext*>(data);
  const std::string body(placeholder_page_html());
  finish_with_bytes(request, 200, "text/html", body,
                    {{"Content-Security-Policy", context->content_security_policy},
                     {"Access-Control-Allow-Origin", std::string(kAppOrigin)}});
}

void serve_asset_request(WebKitURISchemeRequest* request, gpointer) {
  finish_with_bytes(request, 404, "text/plain", "not found",
                    {{"Access-Control-Allow-Origin", std::string(kAppOrigin)}});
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
