/*
 * Turns the browser suites' control requests into calls on the shared fake service: set its
 * account, script a reply, release held replies, reset it or list what it received. A held reply
 * shares its gate with held_, which the mutex guards, so that a later control can open it. A
 * request that matches no control yields nullopt, which lets the caller treat it as unknown.
 */
#include "host_fake_service.h"

namespace {

// Starts from a default account, so a new account replaces the earlier one instead of being merged
// into it. A text member of the wrong type keeps its default; user and balance accept any JSON
// value.
FakeAccount account_from(const json& body) {
  FakeAccount account;
  if (!body.is_object()) return account;
  if (auto v = body.find("email"); v != body.end() && v->is_string()) account.email = *v;
  if (auto v = body.find("password"); v != body.end() && v->is_string()) account.password = *v;
  if (auto v = body.find("token"); v != body.end() && v->is_string()) account.token = *v;
  if (auto v = body.find("refreshed_token"); v != body.end() && v->is_string()) account.refreshed_token = *v;
  if (auto v = body.find("user"); v != body.end()) account.user = *v;
  if (auto v = body.find("balance"); v != body.end()) account.balance = *v;
  return account;
}

json recorded(const std::vector<RecordedRequest>& requests) {
  json list = json::array();
  for (const auto& r : requests) {
    auto authorization = r.header("Authorization");
    // An absent Authorization header is listed as null, which keeps it apart from an empty one.
    list.push_back({{"method", r.method},
                    {"path", r.path()},
                    {"authorization", authorization ? json(*authorization) : json()},
                    {"body", r.body}});
  }
  return list;
}

}  // namespace

HostFakeService::HostFakeService() : service_(shared_fake_service()) {}

std::optional<json> HostFakeService::control(std::string_view name, bool post, const json& body) {
  const json done = json::object();
  if (post && name == "service-account") {
    service_.set_account(account_from(body));
    return done;
  }
  // The path is part of the condition, so a script without a string path falls through to the
  // nullopt at the end.
  if (post && name == "service-script" && body.is_object() && body.value("path", json()).is_string()) {
    const json& content = body.contains("body") ? body["body"] : json();
    const int status = body.value("status", 200);
    FakeReply reply = content.is_string() ? FakeReply::text(status, content.get<std::string>())
                                          : FakeReply::json_body(status, content);
    reply.close_without_reply = body.value("close", false);
    if (body.value("hold", false)) {
      // The gate joins held_ when the reply is scripted, not when its request arrives, so
      // service-release also opens gates whose request has yet to come.
      reply.hold = std::make_shared<Gate>();
      std::lock_guard lock(mutex_);
      held_.push_back(reply.hold);
    }
    service_.server().script(body["path"].get<std::string>(), std::move(reply));
    return done;
  }
  if (post && name == "service-release") {
    std::lock_guard lock(mutex_);
    for (auto& gate : held_) gate->release();
    held_.clear();
    return done;
  }
  if (post && name == "service-reset") {
    service_.reset();
    return done;
  }
  if (!post && name == "service-requests") return recorded(service_.server().requests());
  return std::nullopt;
}
