/*
 * Registers a route for each service path on the fake HTTPS server and answers from one account.
 * The routes run on the server's thread while tests replace the account on theirs, so each answer
 * works on a copy taken under the mutex. A new account therefore takes effect with the next
 * answer. The shared instance also points the application settings at the server and arranges the
 * clean-up at process exit.
 */
#include "fake_service.h"

#include <cstdlib>

#include "core/app_settings.h"
#include "services/api_service.h"

json FakeService::ok_envelope(json data) {
  json body = {{"status", 200}, {"message", "success"}};
  // Null data leaves the "data" key out altogether instead of sending it as null.
  if (!data.is_null()) body["data"] = std::move(data);
  return body;
}

FakeService::FakeService() {
  server_.route(kLogin, [this](const RecordedRequest& r) { return answer_login(r); });
  server_.route(kAuthenticate, [this](const RecordedRequest& r) { return answer_authenticate(r); });
  server_.route(kBalance, [this](const RecordedRequest&) {
    return FakeReply::json_body(200, ok_envelope(account().balance));
  });
  server_.route(kLatestVersion, [this](const RecordedRequest&) {
    return FakeReply::json_body(200, ok_envelope({{"latestclientversion", account().latest_version}}));
  });
  for (Deduction kind : {Deduction::kNormal, Deduction::kGetty, Deduction::kPrompt, Deduction::kGettyEnhanced,
                         Deduction::kNormalEnhanced}) {
    server_.route(std::string(deduction_route(kind).path), [](const RecordedRequest&) {
      return FakeReply::json_body(200, {{"status", 200}, {"message", "deducted"}});
    });
  }
}

FakeAccount FakeService::account() const {
  std::lock_guard lock(mutex_);
  return account_;
}

void FakeService::set_account(FakeAccount account) {
  std::lock_guard lock(mutex_);
  account_ = std::move(account);
}

void FakeService::reset() {
  // Only scripts and records are cleared in the server; the routes set in the constructor go on
  // answering.
  set_account(FakeAccount{});
  server_.reset();
}

FakeReply FakeService::answer_login(const RecordedRequest& request) const {
  const FakeAccount a = account();
  // With exceptions off, broken JSON yields a discarded value that is not an object, so it gets
  // the 401 too. A missing field reads as null, which equals no string.
  const json body = json::parse(request.body, nullptr, false);
  if (body.is_object() && body.value("email", json()) == a.email && body.value("password", json()) == a.password)
    return FakeReply::json_body(200, {{"token", a.token}, {"user", a.user}});
  return FakeReply::json_body(401, {{"status", 401}, {"message", "Invalid email or password"}});
}

FakeReply FakeService::answer_authenticate(const RecordedRequest& request) const {
  const FakeAccount a = account();
  // An absent header is an empty optional and compares unequal, so it is refused like a wrong
  // token.
  if (request.header("Authorization") != "Bearer " + a.token)
    return FakeReply::json_body(401, {{"status", 401}, {"message", "Invalid token"}});
  json data = json::object();
  if (!a.refreshed_token.empty()) data["token"] = a.refreshed_token;
  return FakeReply::json_body(200, ok_envelope(data));
}

FakeService& shared_fake_service() {
  static FakeService* service = [] {
    auto* created = new FakeService;  // lives until the process exits
    created->server().stop_at_exit();
    app_settings().service_base_url = created->base_url();
    app_settings().extra_ca_file = created->ca_file().string();
    // The service itself is never destroyed; its CA folder goes at exit.
    static std::filesystem::path ca_folder = created->ca_file().parent_path();
    // Registered after `ca_folder` is built: exit runs handlers and static destructors in reverse
    // order, so the path still exists when this handler uses it.
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(ca_folder, ignored);
    });
    return created;
  }();
  return *service;
}
