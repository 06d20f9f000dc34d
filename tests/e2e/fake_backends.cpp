/*
 * Links the fake keyword server to the fake service by putting its base URL into the account's
 * balance, and lets tests steer both through control(). Keyword requests arrive at
 * answer_keywords(), which builds a reply from the path and the uploaded file name and, while
 * holding is on, attaches a gate that release() opens later. mutex_ guards the hold flag, the
 * queue of gates and the release counter. It is not recursive, so code that calls release() has to
 * give the lock up first.
 */
#include "fake_backends.h"

#include "app/user_state.h"
#include "async_test.h"
#include "core/state_objects.h"
#include "fake_platform.h"
#include "fake_service.h"
#include "keyword_fakes.h"

namespace {

constexpr const char* kKeywordPaths[] = {"/normal", "/getty", "/prompt", "/normalEnhanced", "/gettyEnhanced"};

// The result the keyword server gives for an image, by path; texts carry the
// file name so that a test can tell whose result a row shows.
json result_for(const std::string& path, const std::string& file) {
  // Each path has its own result shape; this one is an object with the members prompt1 to prompt5.
  if (path == "/prompt") {
    json result = json::object();
    for (int i = 1; i <= 5; ++i) result["prompt" + std::to_string(i)] = "prompt " + std::to_string(i) + " of " + file;
    return result;
  }
  const json keywords = {"sunset", "beach", "sea", file};
  if (path == "/getty" || path == "/gettyEnhanced") {
    return {{"title", "Getty title of " + file}, {"description", "Getty description of " + file}, {"keywords", keywords}};
  }
  return {{"title_en", "A quiet beach at sunset, " + file},
          {"description_en", "Waves roll onto the sand in " + file},
          {"keywords_en", keywords},
          {"adobe_category", "Landscapes"},
          {"shutterstock_category", "Nature"}};
}

std::string uploaded_file_name(const RecordedRequest& request) {
  // Parsing runs with exceptions off: a malformed body gives a discarded value, which is not an
  // object, so the name comes out empty.
  const json body = json::parse(request.body, nullptr, false);
  return body.is_object() && body.contains("filename") && body["filename"].is_string()
             ? body["filename"].get<std::string>()
             : std::string();
}

// The state sits behind an awaitable lock, so this is a coroutine; control() runs it through
// run_on_workers.
awaitable<void> set_overdue(bool overdue) {
  auto state = co_await USER_STATE.lock();
  state->is_overdue = overdue;
}

}  // namespace

FakeBackends::FakeBackends() : service_(shared_fake_service()), keywords_(shared_fake_keyword_server()) {
  FakeAccount account = service_.account();
  account.balance["serverlessurl"] = keywords_.base_url();
  service_.set_account(account);
  for (const char* path : kKeywordPaths) {
    // The handler keeps a plain pointer to this object, which must therefore live as long as the
    // keyword server can still call the route.
    keywords_.route(path, [this](const RecordedRequest& request) { return answer_keywords(request); });
  }
}

FakeReply FakeBackends::answer_keywords(const RecordedRequest& request) {
  FakeReply reply = keyword_reply(result_for(request.path(), uploaded_file_name(request)));
  std::lock_guard lock(mutex_);
  if (holding_) {
    // The reply and held_ share the gate, so release() can open it after this function has
    // returned the reply.
    reply.hold = std::make_shared<Gate>();
    held_.push_back(reply.hold);
  }
  return reply;
}

// Opens up to `count` gates, oldest first, and stops early when none are left; SIZE_MAX thus means
// all of them. With three held, release(2) opens the two oldest, leaves one and adds 2 to
// released_.
void FakeBackends::release(std::size_t count) {
  std::lock_guard lock(mutex_);
  for (; count > 0 && !held_.empty(); --count) {
    held_.front()->release();
    held_.pop_front();
    ++released_;
  }
}

json FakeBackends::keyword_requests() const {
  json list = json::array();
  // The request list is taken before mutex_ is locked, so it and the counters below are not one
  // snapshot.
  for (const auto& request : keywords_.requests()) {
    list.push_back({{"path", request.path()}, {"filename", uploaded_file_name(request)}});
  }
  std::lock_guard lock(mutex_);
  return {{"requests", list},
          {"held", held_.size()},
          {"released", released_},
          {"maxInFlight", keywords_.max_requests_in_flight()}};
}

json FakeBackends::service_requests() const {
  json list = json::array();
  for (const auto& request : service_.server().requests()) {
    json body = json::parse(request.body, nullptr, false);
    // A body that is not JSON is listed as null, because a discarded value has no JSON form.
    if (body.is_discarded()) body = nullptr;
    list.push_back({{"path", request.path()}, {"body", without_secrets(body)}});
  }
  return list;
}

// The order matters. Holding is switched off first so that later requests add no new gates, then
// the waiting ones are opened, and the counter is cleared last because release() raises it. The
// service's own reset comes before the account is changed, so that the keyword server's URL ends
// up in the account that stays.
void FakeBackends::reset() {
  {
    std::lock_guard lock(mutex_);
    holding_ = false;
  }
  release(SIZE_MAX);
  {
    std::lock_guard lock(mutex_);
    released_ = 0;
  }
  service_.reset();
  FakeAccount account = service_.account();
  account.balance["serverlessurl"] = keywords_.base_url();
  service_.set_account(account);
  keywords_.reset();
}

namespace {

// The reply a script control describes ({"path", "status", "body"}, the body
// as raw text), or the error the control answers with.
Result<std::pair<std::string, FakeReply>> scripted_reply(const json& body) {
  if (!body.is_object() || !body.contains("path") || !body["path"].is_string()) return fail("path needed");
  // Fetched as json rather than int, so that a wrong type reaches the check below and gets an
  // error text instead of throwing.
  const json status = body.value("status", json(200));
  if (!status.is_number_integer()) return fail("status must be an integer");
  const json text = body.value("body", json(""));
  if (!text.is_string()) return fail("body must be a string");
  return std::pair{body["path"].get<std::string>(),
                   FakeReply::text(status.get<int>(), text.get<std::string>(), "application/json")};
}

}  // namespace

// nullopt means that no control matched, which includes a known name with the wrong verb. A script
// control with an unusable body still counts as answered and returns an "error" member.
std::optional<json> FakeBackends::control(std::string_view verb, std::string_view control, const json& body) {
  const bool post = verb == "POST";
  const json done = json::object();
  if (post && control == "sign-in") {
    // Stands in for a sign-in: the user of the fake account, its keyword server, its token.
    sign_in_for_test(keywords_.base_url(), service_.account().token);
    if (body.is_object() && body.value("overdue", false)) run_on_workers(set_overdue(true));
    return done;
  }
  if (post && control == "sign-out") {
    sign_out_for_test();
    return done;
  }
  if (post && control == "account") {
    // Members of the balance reply to change, e.g. {"balance": 10, "isoverdue": true}.
    FakeAccount account = service_.account();
    // Merges at the top level: {"balance": 10} changes that member and leaves the others, such as
    // the keyword server's URL, in place.
    if (body.is_object()) account.balance.update(body);
    service_.set_account(account);
    return done;
  }
  if (post && control == "keyword/hold") {
    const bool hold = body.is_object() && body.value("hold", false);
    {
      std::lock_guard lock(mutex_);
      holding_ = hold;
    }
    // Switching holding off also sends what is waiting. The block above has ended by now, since
    // release() locks the same mutex.
    if (!hold) release(SIZE_MAX);
    return done;
  }
  if (post && control == "keyword/release") {
    // Without a count, one reply is released.
    release(body.is_object() ? body.value("count", std::size_t{1}) : 1);
    return done;
  }
  if (post && control == "keyword/script") {
    // One reply for the next request to `path`.
    auto scripted = scripted_reply(body);
    if (!scripted) return json{{"error", scripted.error()}};
    keywords_.script(scripted->first, std::move(scripted->second));
    return done;
  }
  if (post && control == "service/script") {
    // One reply for the next request to the service's `path`.
    auto scripted = scripted_reply(body);
    if (!scripted) return json{{"error", scripted.error()}};
    service_.server().script(scripted->first, std::move(scripted->second));
    return done;
  }
  if (!post && control == "keyword/requests") return keyword_requests();
  if (!post && control == "service/requests") return service_requests();
  if (post && control == "reset") {
    reset();
    return done;
  }
  return std::nullopt;
}
