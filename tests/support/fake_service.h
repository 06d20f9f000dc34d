// FakeService: the maker's service API on a FakeHttpsServer.
//
// Every path the client uses answers as a well-behaved service would, from
// the account below; a test changes the account or scripts single replies on
// server() (status, body, delay, hold, close...) to make the service
// misbehave.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "fake_https_server.h"
#include "utils/json.h"

// What the fake service knows of its one user.
struct FakeAccount {
  std::string email = "user@example.com";
  std::string password = "correct horse";
  std::string token = "tok-fake-0001";
  json user = {{"userid", 42}, {"email", "user@example.com"}, {"selectpagesize", 20}, {"enorcn", 0},
               {"gettyornormal", 0}, {"keywordsorprompt", 0}, {"workingDirectory", nullptr}};
  json balance = {{"balance", 1000}, {"getuncountedfee", 12}, {"isoverdue", false},
                  {"single_client_maximum_concurrent_quantity", 8}, {"serverlessurl", "https://127.0.0.1:9/kw"}};
  std::string latest_version = "1.0.9";
  std::string refreshed_token;  // sent back by the token check when not empty
};

class FakeService {
 public:
  static constexpr const char* kLogin = "/auth/login";
  static constexpr const char* kBalance = "/api/client_getbalance";
  static constexpr const char* kAuthenticate = "/api/client_authenticateToken";
  static constexpr const char* kLatestVersion = "/api/client_getsetting_latestclientversion";

  FakeService();
  FakeHttpsServer& server() { return server_; }
  std::string base_url() const { return server_.base_url(); }
  std::filesystem::path ca_file() const { return server_.ca().ca_file(); }

  FakeAccount account() const;
  void set_account(FakeAccount account);
  // Back to the default account, no scripts, no records.
  void reset();

  // The service's bodies, for scripting variations.
  static json ok_envelope(json data);

 private:
  FakeReply answer_login(const RecordedRequest& request) const;
  FakeReply answer_authenticate(const RecordedRequest& request) const;

  FakeHttpsServer server_;
  mutable std::mutex mutex_;
  FakeAccount account_;
};

// The process-wide fake that API_SERVICE talks to: started on first call,
// and app_settings() pointed at it (base URL, extra CA file).
// REQUIRES: first called before anything locks API_SERVICE.
FakeService& shared_fake_service();
