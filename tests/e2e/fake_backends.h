// The page test host's fake back ends (option --fakes): the fake service API
// and the fake keyword server of tests/support, in this process, with the
// service client pointed at them, and the test controls that drive them
// under /__host/control/fakes/.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "fake_https_server.h"
#include "utils/json.h"

class FakeService;

class FakeBackends {
 public:
  // Starts both servers and points app_settings() at the service.
  // REQUIRES: called before any command runs.
  FakeBackends();

  // Answers one control (`control` is the route after "fakes/"); nullopt for
  // an unknown one. Called on the host's io thread.
  std::optional<json> control(std::string_view verb, std::string_view control, const json& body);

 private:
  FakeReply answer_keywords(const RecordedRequest& request);
  void release(std::size_t count);
  json keyword_requests() const;
  json service_requests() const;
  void reset();

  FakeService& service_;
  FakeHttpsServer& keywords_;
  mutable std::mutex mutex_;
  bool holding_ = false;                       // hold every keyword request until released
  std::deque<std::shared_ptr<Gate>> held_;     // oldest first, not yet released
  std::size_t released_ = 0;
};
