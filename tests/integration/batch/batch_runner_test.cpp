// The native batch runner against the fake keyword server and fake service:
// the 100-request ceiling, results in input order, progress events, and
// deductions only for files that were written.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "app/user_state.h"
#include "async_test.h"
#include "command_client.h"
#include "core/app_settings.h"
#include "core/platform.h"
#include "core/state_objects.h"
#include "fake_service.h"
#include "image_fixtures.h"
#include "keyword_fakes.h"
#include "services/api_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fixtures;

class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, json>> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

RecordingEvents& events() {
  static RecordingEvents sink;
  return sink;
}

class BatchRunnerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_fake_service().reset();
    keyword_server().reset();
    set_platform(Platform{&events(), nullptr, nullptr});
    events().take();
    dir_ = make_unique_temp_folder("batch-runner");
    sign_in_for_test(keyword_server().base_url());
  }
  void TearDown() override { fs::remove_all(dir_); }
  static FakeHttpsServer& keyword_server() { return shared_fake_keyword_server(); }

  std::vector<std::string> make_images(int count) {
    std::vector<std::string> paths;
    const auto bytes = real_jpeg(64, 48);
    for (int i = 0; i < count; ++i) {
      const fs::path path = dir_ / ("img" + std::to_string(i) + ".jpg");
      std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      paths.push_back(path.string());
    }
    return paths;
  }

  static json batch_args(const std::vector<std::string>& paths, int method) {
    return {{"filePaths", paths}, {"method", method}, {"enorcn", 0}, {"preinput", "p"}};
  }

  // The deductions of a batch are detached and go out one at a time under
  // API_SERVICE. Waits until `count` of them have reached the fake service and
  // the last has let go of API_SERVICE; then none of them runs any more, so the
  // test process can end without tearing down what they use.
  static std::vector<RecordedRequest> settled_deductions(const std::string& path, std::size_t count) {
    auto& service = shared_fake_service().server();
    for (int i = 0; i < 6000 && service.requests_to(path).size() < count; ++i) {
      std::this_thread::sleep_for(20ms);
    }
    run_on_workers([]() -> awaitable<void> { (void)co_await API_SERVICE.lock(); }());
    return service.requests_to(path);
  }

  fs::path dir_;
};

TEST_F(BatchRunnerTest, AtMostOneHundredRequestsInFlightAndResultsInInputOrder) {
  const auto paths = make_images(130);
  auto gate = std::make_shared<Gate>();
  keyword_server().route("/normal", [gate](const RecordedRequest& request) {
    FakeReply reply = keyword_reply(json{{"keywords", {json::parse(request.body)["filename"]}}});
    reply.hold = gate;
    return reply;
  });
  auto pending = std::async(std::launch::async, [&] {
    return call_command("batch_process_keywords", batch_args(paths, 0), std::chrono::seconds(240));
  });
  ASSERT_TRUE(keyword_server().wait_for_requests(100, std::chrono::seconds(120)));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(keyword_server().requests().size(), 100u);
  gate->release();
  auto reply = pending.get();
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(keyword_server().max_requests_in_flight(), 100);

  // Every written file is charged once (checked first: no ASSERT below
  // may end the test while the charges still run).
  std::multiset<std::string> charged;
  for (const auto& request : settled_deductions("/api/client_insertdeductions", paths.size())) {
    json body = json::parse(request.body);
    EXPECT_EQ(body["userid"], "42");
    charged.insert(body["filename"].get<std::string>());
  }
  std::multiset<std::string> written;
  for (const auto& path : paths) written.insert(fs::path(path).filename().string());
  EXPECT_EQ(charged, written);

  ASSERT_EQ(reply.value->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    const json& result = (*reply.value)[i];
    EXPECT_EQ(result["writefile"], "success") << i;
    EXPECT_EQ(result["keywords"], json({fs::path(paths[i]).filename().string()})) << i;
    EXPECT_EQ(result["method"], 0);
  }
  auto seen = events().take();
  ASSERT_EQ(seen.size(), 131u);
  // Each event's count is one more than the one sent before it.
  for (size_t i = 0; i < 130; ++i) {
    EXPECT_EQ(seen[i].first, "processing-progress");
    EXPECT_EQ(seen[i].second["processed"], i + 1);
    EXPECT_EQ(seen[i].second["total"], 130);
  }
  EXPECT_EQ(seen.back(), (std::pair<std::string, json>{"processing-complete", {{"processed", 130}, {"total", 130}}}));
}

// Restores the keyword request limit when the test ends, however it ends.
class KeywordLimitForTest {
 public:
  explicit KeywordLimitForTest(std::chrono::milliseconds limit) : saved_(app_settings().keyword_request_limit) {
    app_settings().keyword_request_limit = limit;
  }
  ~KeywordLimitForTest() { app_settings().keyword_request_limit = saved_; }

 private:
  std::chrono::milliseconds saved_;
};

TEST_F(BatchRunnerTest, MixedOutcomesAreReportedPerFileAndOnlySuccessesAreCharged) {
  const auto paths = make_images(5);
  auto never = std::make_shared<Gate>();  // img4's reply is held past the limit
  keyword_server().route("/getty", [never](const RecordedRequest& request) {
    const std::string name = json::parse(request.body)["filename"];
    if (name == "img1.jpg") return FakeReply::text(200, "not json");
    if (name == "img2.jpg") return keyword_reply(json{{"keywords_en", {"only english"}}});
    std::vector<std::string> many;
    for (int i = 0; i < 80; ++i) many.push_back("k" + std::to_string(i));
    FakeReply reply = keyword_reply(json{{"keywords", many}});
    if (name == "img4.jpg") reply.hold = never;
    return reply;
  });
  std::vector<std::string> batch = paths;
  batch.push_back((dir_ / "missing.jpg").string());
  CommandReply reply;
  {
    // Long enough for the answered requests on a loaded machine, short for the held one.
    KeywordLimitForTest limit(std::chrono::milliseconds(2000));
    reply = call_command("batch_process_keywords", batch_args(batch, 1));
  }
  never->release();
  ASSERT_TRUE(reply.ok()) << *reply.error;
  const json& results = *reply.value;
  ASSERT_EQ(results.size(), batch.size());
  EXPECT_EQ(results[0]["writefile"], "success");
  EXPECT_EQ(results[0]["keywords"].size(), 80u);  // the batch does not limit the list
  EXPECT_EQ(results[1]["error"].get<std::string>().rfind("Parse error: ", 0), 0u);
  EXPECT_EQ(results[2]["error"], "No keywords returned from API");
  EXPECT_EQ(results[2]["result"], json({{"keywords_en", {"only english"}}}));
  EXPECT_EQ(results[3]["writefile"], "success");
  // The timed-out request: the HTTP client's text alone, and the file untouched.
  ASSERT_EQ(results[4].size(), 1u) << results[4];
  const std::string timeout = results[4]["error"];
  EXPECT_EQ(timeout.rfind("error sending request for url (" + keyword_server().base_url() + "/getty): ", 0), 0u)
      << timeout;
  std::smatch after;
  ASSERT_TRUE(std::regex_search(timeout, after, std::regex("timed out after ([0-9]+) milliseconds"))) << timeout;
  EXPECT_LT(std::stoi(after[1]), 30000) << "the 30-second default applied, not the setting: " << timeout;
  EXPECT_EQ(read_file_bytes(paths[4]), real_jpeg(64, 48));
  EXPECT_EQ(results[5]["message"], "Write permission error");

  auto& service = shared_fake_service().server();
  for (int i = 0; i < 200 && service.requests_to("/api/client_insertdeductions_getty").size() < 2; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(service.requests_to("/api/client_insertdeductions_getty").size(), 2u);

  auto invalid = call_command("batch_process_keywords", batch_args({paths[0], paths[1]}, 7));
  ASSERT_TRUE(invalid.ok());
  EXPECT_EQ(*invalid.value, json({"Invalid method", "Invalid method"}));
}

TEST_F(BatchRunnerTest, EmptyListsOverdueAccountsAndMissingSignIn) {
  auto empty = call_command("batch_process_keywords", batch_args({}, 0));
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty.value, json::array());
  auto seen = events().take();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].second, json({{"processed", 0}, {"total", 0}}));

  run_on_workers([]() -> awaitable<void> { (co_await USER_STATE.lock())->is_overdue = true; }());
  auto overdue = call_command("batch_process_keywords", batch_args(make_images(1), 0));
  EXPECT_EQ(*overdue.value, json({"ACCOUNT_OVERDUE"}));
  EXPECT_TRUE(events().take().empty());

  sign_out_for_test();
  auto signed_out = call_command("batch_process_keywords", batch_args({}, 0));
  EXPECT_EQ(signed_out.error, "User not logged in");
  EXPECT_TRUE(keyword_server().requests().empty());
}

// A keyword server that repeats the token, in a reply that is not JSON or
// inside a result, gets it hidden from the lines and from the reply.
TEST_F(BatchRunnerTest, TheTokenRepeatedByTheKeywordServerIsHidden) {
  const std::string token = "kw-SENTINEL-token/6a1+";
  sign_in_for_test(keyword_server().base_url(), token);
  keyword_server().route("/normal", [token](const RecordedRequest& request) {
    const std::string name = json::parse(request.body)["filename"];
    if (name == "img0.jpg") return FakeReply::text(401, "<html>no access for Bearer " + token + "</html>");
    return keyword_reply(json{{"keywords_en", {"echo " + token}}});
  });
  CapturedLog log;
  auto reply = call_command("batch_process_keywords", batch_args(make_images(2), 0));
  ASSERT_TRUE(reply.ok()) << *reply.error;
  const json& results = *reply.value;
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0]["error"].get<std::string>().rfind("Parse error: ", 0), 0u) << results[0];
  EXPECT_EQ(results[1]["result"], json({{"keywords_en", {"echo <hidden>"}}})) << results[1];
  EXPECT_EQ(reply.value->dump().find("SENTINEL"), std::string::npos) << reply.value->dump();
  EXPECT_NE(log.all().find("no access for Bearer <hidden>"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find("SENTINEL"), std::string::npos) << log.all();
}

// The reply line quotes the first 500 bytes of a reply that is not JSON: a
// token that the cut falls inside is hidden all the same, long or short of
// it. A short token that the service sent as the user id is hidden where
// the user id stands in the lines.
TEST_F(BatchRunnerTest, ATokenAcrossTheReplyLineCutOrAsTheUserIdIsHidden) {
  const std::string cut_line = "[DEBUG process_single_keyword_optimized] Parse error: ";
  for (const std::string& token : {"SENTINEL-" + std::string(31, 'k'), std::string("SENTINEL-12b")}) {
    SCOPED_TRACE(token);
    sign_in_for_test(keyword_server().base_url(), token);
    const std::string body = std::string(500 - token.size() / 2, 'x') + token + std::string(100, 'y');
    keyword_server().script("/normal", FakeReply::text(200, body));
    CapturedLog log;
    auto reply = call_command("batch_process_keywords", batch_args(make_images(1), 0));
    ASSERT_TRUE(reply.ok()) << *reply.error;
    const auto lines = log.err();
    const auto cut = std::find_if(lines.begin(), lines.end(),
                                  [&](const std::string& l) { return l.starts_with(cut_line); });
    ASSERT_NE(cut, lines.end()) << log.all();
    EXPECT_NE(cut->find(", response: xxx"), std::string::npos) << *cut;
    EXPECT_EQ(log.all().find("SENTINEL"), std::string::npos) << log.all();
  }

  const std::string token = "tok12";
  sign_in_for_test(keyword_server().base_url(), token);
  run_on_workers([&]() -> awaitable<void> { (co_await USER_STATE.lock())->user_id = token; }());
  keyword_server().script("/normal", keyword_reply(json{{"keywords", {"fox"}}}));
  std::optional<CapturedLog> log;
  log.emplace();
  auto reply = call_command("batch_process_keywords", batch_args(make_images(1), 0));
  ASSERT_TRUE(reply.ok()) << *reply.error;
  ASSERT_EQ(settled_deductions("/api/client_insertdeductions", 1).size(), 1u);
  const std::string all = log->all();
  log.reset();
  EXPECT_NE(all.find("] user_id: <hidden>, serverlessurl: https://"), std::string::npos) << all;
  EXPECT_NE(all.find("Batch deduct: method=0, user=<hidden>, file=img0.jpg"), std::string::npos) << all;
  EXPECT_NE(all.find("] userid: <hidden>, filename: img0.jpg"), std::string::npos) << all;
  EXPECT_EQ(all.find("tok12"), std::string::npos) << all;
}

}  // namespace
