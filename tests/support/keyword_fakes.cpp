/*
 * Gives tests a keyword server to talk to and a signed-in user to do it as. Replies are wrapped in
 * a message/result envelope, the server is created once per process on the shared fake service's
 * CA, and an uploaded JPEG is measured from its frame header. Signing in and out change two locked
 * globals, USER_STATE first and then AUTH_SERVICE.
 */
#include "keyword_fakes.h"

#include <openssl/evp.h>

#include "app/user_state.h"
#include "async_test.h"
#include "core/state_objects.h"
#include "fake_service.h"
#include "services/auth_service.h"
#include "velunari/byte_reader.h"
#include "velunari/jpeg.h"

FakeReply keyword_reply(const json& result, int status) {
  return FakeReply::json_body(status, json{{"message", "ok"}, {"result", result}});
}

FakeHttpsServer& shared_fake_keyword_server() {
  static auto* server = [] {
    auto* created = new FakeHttpsServer(shared_fake_service().server().shared_ca());
    created->stop_at_exit();
    return created;
  }();
  return *server;
}

std::pair<int, int> uploaded_jpeg_size(const RecordedRequest& request) {
  auto body = json::parse(request.body, nullptr, false);
  if (!body.is_object() || !body.contains("base64Image")) return {0, 0};
  const std::string encoded = body["base64Image"].get<std::string>();
  // Base64 turns 4 characters into 3 bytes, so 8 characters need 6; the buffer gets 9, the spare 3
  // covering a length that 4 does not divide.
  std::string decoded(encoded.size() / 4 * 3 + 3, '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                                     reinterpret_cast<const unsigned char*>(encoded.data()),
                                     static_cast<int>(encoded.size()));
  if (length < 0) return {0, 0};
  decoded.resize(static_cast<size_t>(length));
  // The decoder counts "=" padding as zero bytes; the frame header comes
  // long before the end, so they do not matter here.
  std::vector<std::uint8_t> bytes(decoded.begin(), decoded.end());
  velunari::MemoryReader reader(bytes);
  auto size = velunari::read_jpeg_frame_size(reader);
  if (!size) return {0, 0};
  return {size.value().width, size.value().height};
}

void sign_in_for_test(const std::string& server_url, const std::string& token) {
  run_on_workers([&]() -> awaitable<void> {
    {
      // Starting from a fresh UserState drops whatever an earlier test set. The inner braces
      // release this lock before the one on AUTH_SERVICE is awaited.
      auto state = co_await USER_STATE.lock();
      *state = UserState{};
      state->user_id = "42";
      state->email = "user@example.com";
      state->is_overdue = false;
      state->serverlessurl = server_url;
    }
    auto auth = co_await AUTH_SERVICE.lock();
    auth->token = token;
  }());
}

void sign_out_for_test() {
  run_on_workers([]() -> awaitable<void> {
    { *(co_await USER_STATE.lock()) = UserState{}; }
    auto auth = co_await AUTH_SERVICE.lock();
    auth->token.reset();
  }());
}
