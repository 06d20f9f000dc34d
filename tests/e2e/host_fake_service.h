// The page test host's stand-in for the maker's service: the tests'
// FakeService (tests/support/fake_service.h) running in this process, with
// the controls the browser suites use to shape its account and replies.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "fake_service.h"
#include "utils/json.h"

class HostFakeService {
 public:
  // Starts the service and points app_settings() at it. REQUIRES: called
  // before anything locks API_SERVICE.
  HostFakeService();

  // Answers a /__host/control/<name> request, or nothing when `name` is not
  // one of the service's controls:
  //   POST service-account  {email, password, token, user, balance, refreshed_token}:
  //                         the account from now on (members left out keep the defaults)
  //   POST service-script   {path, status, body, hold, close}: one reply for the next
  //                         request to path (a string body goes out as text; hold: it waits
  //                         for service-release; close: the connection closes unanswered)
  //   POST service-release  sends every held reply
  //   POST service-reset    default account, no scripts, no records
  //   GET  service-requests [{method, path, authorization, body}] received so far
  std::optional<json> control(std::string_view name, bool post, const json& body);

 private:
  FakeService& service_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Gate>> held_;
};
