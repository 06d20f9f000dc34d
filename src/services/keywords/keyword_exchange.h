// The one request and reply exchange with the user's keyword server.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/executors.h"
#include "utils/json.h"
#include "utils/result.h"

// The stored address with every "http://" (any letter case) replaced by
// "https://", then the method's path appended as it stands.
std::string keyword_server_url(std::string_view stored_address, std::string_view method_path);

// The image's file name as sent to the server: the last component of the
// path when there is one and it is valid UTF-8, else "unknown".
std::string keyword_request_file_name(std::string_view path);

struct KeywordRequest {
  std::string function;
  std::string userid;
  std::string filename;
  std::string base64Image;
  std::string imageType;
  std::optional<std::string> preinput;  // absent for prompts
};

// The compact JSON body with sorted keys.
std::string keyword_request_body(const KeywordRequest& request);

// Reads a reply body as {message, result} (or a two-element array), and a
// string result that is itself JSON as that value. Errors begin "Parse error: ".
// `as_received`, when given, gets a string result before it is re-read; it
// is left alone for any other result, which is then the result as received
// (a copy of a large one would double what the reply holds).
Result<json> decode_keyword_reply(std::string_view body, json* as_received = nullptr);

// The raw reply of one exchange: the HTTP status (logged by the batch only)
// and the body bytes.
struct KeywordExchangeReply {
  int status = 0;
  std::string body;
};

// POSTs the request with a fresh connection, the headers Content-Type,
// Authorization ("Bearer " + token) and Accept, and the request limit of the
// settings. Errors are the HTTP client's texts; a token that cannot stand in
// a header is refused before anything is sent.
awaitable<Result<KeywordExchangeReply>> exchange_with_keyword_server(std::string address, std::string token,
                                                                     KeywordRequest request);

// POSTs the request with a fresh connection and the 30-second limit and gives
// the decoded result, or the client's or the reader's error text.
awaitable<Result<json>> send_keyword_request(std::string address, std::string token, KeywordRequest request,
                                             json* as_received = nullptr);
