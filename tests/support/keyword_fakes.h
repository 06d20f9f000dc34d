// Helpers for tests that generate keywords: a fake keyword server trusted by
// the same CA as the shared fake service, and a signed-in user state.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "fake_https_server.h"
#include "utils/json.h"

// A keyword-server reply {"message":"ok","result": result}.
FakeReply keyword_reply(const json& result, int status = 200);

// The process-wide fake keyword server (HTTPS on 127.0.0.1, same CA as
// shared_fake_service()). REQUIRES: called after shared_fake_service().
FakeHttpsServer& shared_fake_keyword_server();

// Width and height of the JPEG sent as "base64Image" in `request`'s body;
// {0, 0} when the body holds none.
std::pair<int, int> uploaded_jpeg_size(const RecordedRequest& request);

// Puts a signed-in user (id "42", keyword server `server_url`, not overdue)
// into USER_STATE and `token` into AUTH_SERVICE.
void sign_in_for_test(const std::string& server_url, const std::string& token = "tok-fake-0001");
// Empties USER_STATE and drops the token.
void sign_out_for_test();
