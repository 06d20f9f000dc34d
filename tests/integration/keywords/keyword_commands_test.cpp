// The five single-image keyword commands end to end: real image files, the
// real catalogue, the fake keyword server and the fake service over HTTPS,
// exiftool as an independent reader of what was written.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "app/user_state.h"
#include "core/state_objects.h"
#include "services/auth_service.h"
#include "async_test.h"
#include "command_client.h"
#include "fake_service.h"
#include "image_fixtures.h"
#include "keyword_fakes.h"
#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace fixtures;

// One row of facts about a keyword command, so that the tests can loop over the commands instead
// of repeating themselves. `code` must come back as "method" in the reply, in the file's marker
// and in the catalogue row; `path` is the route on the keyword server, `deduction_path` the route
// on the fake service where the charge arrives. `normal` and `prompt` choose the arguments and the
// expectations; with both false the row is a getty command.
struct Method {
  int code;
  const char* command;
  const char* path;
  const char* function;
  const char* deduction_path;
  bool normal;
  bool prompt;
};

// The position of a row equals its `code`, and the tests below index this table directly
// (kMethods[3] for the enhanced normal command), so rows must not be reordered. A plain command
// and its enhanced twin send the same `function`; what tells them apart is the route and the
// deduction path.
const Method kMethods[] = {
    {0, "get_normal_keywords", "/normal", "vornak", "/api/client_insertdeductions", true, false},
    {1, "get_getty_keywords", "/getty", "gettytermforgebox1", "/api/client_insertdeductions_getty", false, false},
    {2, "get_prompt_keywords", "/prompt", "getprompt", "/api/client_insertdeductions_prompt", false, true},
    {3, "get_normal_enhanced_keywords", "/normalEnhanced", "vornak", "/api/client_insertNormalEnhancedDeductions",
     true, false},
    {4, "get_getty_enhanced_keywords", "/gettyEnhanced", "gettytermforgebox1",
     "/api/client_insertdeductions_getty_enhanced", false, false},
};

// Builds the arguments that differ by kind: a normal command gets filePath, enorcn and preinput, a
// getty command filePath and preinput, the prompt command filePath alone.
json arguments_for(const Method& method, const std::string& path) {
  json args = {{"filePath", path}};
  if (method.normal) args["enorcn"] = 0;
  if (!method.prompt) args["preinput"] = "";
  return args;
}

// The result that the fake server returns. It is uneven on purpose: the prompt form has two
// prompts and an iskeywords of 9, and the other form has no shutterstock_category, so the test can
// see what the command fills in or overrides by itself.
json server_result(const Method& method) {
  if (method.prompt) return {{"prompt1", "a red fox"}, {"prompt2", "a blue sea"}, {"iskeywords", 9}};
  // keywords_en holds "fox" twice while keywords holds it once, which shows later which of the two
  // lists was stored. The description has non-ASCII letters to check that the text survives the
  // trip into the file.
  json result = {{"title_en", "A small red fox in fresh snow"},
                 {"description_en", "Fox «ü» in snow"},
                 {"keywords_en", {"fox", "snow", "fox", "winter"}},
                 {"keywords", {"fox", "snow", "winter"}},
                 {"adobe_category", "Animals"}};
  return result;
}

// Reads the tags back with a program that shares no code with the writer. -j prints an array with
// one object per file, -G1 puts the group in front of the name (as in "XMP-dc:Title") and -n keeps
// values unformatted. Output that does not parse gives a null json instead of an exception.
json exiftool_read(const fs::path& file) {
  auto out = run_command("exiftool -j -G1 -n " + shell_quote(file.string()));
  auto parsed = json::parse(out.output, nullptr, false);
  return parsed.is_array() && !parsed.empty() ? parsed[0] : json();
}

// Gives a test its own folder, two emptied fake servers and a signed-in user. Both servers are
// shared by the tests, so without the resets the request counts would include those of earlier
// tests. The catalogue is not emptied here; rows are found again by their full path in the test's
// folder.
class KeywordCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_fake_service().reset();
    keyword_server().reset();
    dir_ = make_unique_temp_folder("keyword-commands");
    sign_in_for_test(keyword_server().base_url());
  }
  void TearDown() override { fs::remove_all(dir_); }

  static FakeHttpsServer& keyword_server() { return shared_fake_keyword_server(); }

  // A real 1200 x 800 JPEG with a catalogue row.
  std::string make_image(const std::string& name) {
    // `file` in the row takes the bare name and `filepath` this full path, which is also what the
    // commands receive and what row() looks up.
    const fs::path path = dir_ / name;
    const auto bytes = real_jpeg(1200, 800);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // The lambda is called at once and runs as a coroutine that refers to locals and to its own
    // closure. Both stay alive because run_on_workers returns only with the coroutine's outcome,
    // before this statement ends.
    run_on_workers([&]() -> awaitable<void> {
      // The lock lasts until the coroutine ends, so it is free again when a test starts a command
      // that needs the catalogue.
      auto database = co_await DATABASE.lock();
      NewFileRecord record;
      record.file = name;
      record.filepath = path.string();
      record.imagewidth = 1200;
      record.imageheight = 800;
      // EXPECT, not ASSERT: a failed ASSERT executes a plain `return`, which a coroutine may not
      // contain.
      EXPECT_TRUE(insert_file(*database, record).ok());
    }());
    return path.string();
  }

  // Reads the catalogue through the same DATABASE object the commands use, so a test sees their
  // changes without opening a second connection.
  std::optional<FileRecord> row(const std::string& path) {
    return run_on_workers([&]() -> awaitable<std::optional<FileRecord>> {
      auto database = co_await DATABASE.lock();
      co_return get_file_by_path(*database, path).value();
    }());
  }

  // Deductions are detached: wait for `count` to arrive, then a little more
  // to see that no further one follows.
  std::vector<RecordedRequest> deductions(const std::string& path, size_t count) {
    auto& server = shared_fake_service().server();
    // Waits at most 200 times 20 ms, about 4 seconds, and leaves early once enough requests are
    // in. With a `count` of 0 the loop ends at once and just the 150 ms below remain, which is how
    // a test checks that no charge follows.
    for (int i = 0; i < 200 && server.requests_to(path).size() < count; ++i) std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(150ms);
    return server.requests_to(path);
  }

  // Counts requests on all routes of the keyword server, so a 0 means that no command reached it
  // at all.
  size_t keyword_requests() { return keyword_server().requests().size(); }

  fs::path dir_;
};

// Takes each of the five commands through one whole generation and compares the four places where
// it leaves traces: the request, the image file, the catalogue row and the deduction. A fresh
// image per round keeps one command's tags out of the next one's checks.
TEST_F(KeywordCommandsTest, EachMethodGeneratesWritesCataloguesAndCharges) {
  for (const auto& method : kMethods) {
    SCOPED_TRACE(method.command);
    // The space in the name is part of the test: the path has to pass through the command, the
    // catalogue and the shell call to exiftool unchanged.
    const std::string image = make_image(std::string("photo ") + std::to_string(method.code) + ".jpg");
    keyword_server().script(method.path, keyword_reply(server_result(method)));

    auto reply = call_command(method.command, arguments_for(method, image));
    ASSERT_TRUE(reply.ok()) << *reply.error;
    EXPECT_EQ((*reply.value)["writefile"], "success");
    EXPECT_EQ((*reply.value)["isdone"], 1);
    EXPECT_EQ((*reply.value)["method"], method.code);

    // The request.
    auto sent = keyword_server().requests_to(method.path);
    // The keyword server is not reset between rounds. The count is still 1 because the five
    // commands have five different routes.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer tok-fake-0001");
    EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
    auto body = json::parse(sent[0].body);
    EXPECT_EQ(body["function"], method.function);
    EXPECT_EQ(body["userid"], "42");
    EXPECT_EQ(body["filename"], fs::path(image).filename().string());
    EXPECT_EQ(body["imageType"], "image/jpeg");
    // For the other four commands preinput was passed as an empty string, and it must still be
    // present in the body; the prompt command leaves the member out.
    EXPECT_EQ(body.contains("preinput"), !method.prompt);
    // The upload is a reduced copy, not the original: 1200 x 800 scaled by 0.32 gives 384 x 256,
    // with the 3:2 shape kept.
    EXPECT_EQ(uploaded_jpeg_size(sent[0]), (std::pair<int, int>{384, 256}));

    // The file, read by exiftool.
    const json tags = exiftool_read(image);
    const json marker = json::parse(tags.value("ExifIFD:UserComment", std::string("{}")), nullptr, false);
    EXPECT_EQ(marker["termforgebox"], "Vornak");
    EXPECT_EQ(marker["method"], method.code);
    if (method.prompt) {
      EXPECT_EQ(marker["prompt1"], "a red fox");
      // The reply had no prompt3, so the marker stores it as an empty string. The iskeywords of 9
      // in the reply is not taken over either: the marker says 0.
      EXPECT_EQ(marker["prompt3"], "");
      EXPECT_EQ(marker["iskeywords"], 0);
    } else {
      EXPECT_EQ(tags["XMP-dc:Title"], "A small red fox in fresh snow");
      EXPECT_EQ(tags["XMP-dc:Description"], "Fox «ü» in snow");
      // The list is kept as sent, in order and with the second "fox"; nothing removes duplicates
      // on the way.
      EXPECT_EQ(marker["keywords_en"], json({"fox", "snow", "fox", "winter"}));
      EXPECT_EQ(marker["isgetty"], method.normal ? 0 : 1);
    }
    if (method.normal) {
      EXPECT_EQ((*reply.value)["adobe_category"], "Animals");
      // server_result never sends this category, so the value is the command's own default, and it
      // has to appear in the reply as well as in the file.
      EXPECT_EQ((*reply.value)["shutterstock_category"], "Backgrounds/Textures");
      EXPECT_EQ(marker["shutterstock_category"], "Backgrounds/Textures");
    }

    // The row.
    auto stored = row(image);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->isdone, 1);
    EXPECT_EQ(stored->method, method.code);
    // Compared as text, not as parsed JSON: the row must hold the very string that exiftool finds
    // in the file, down to the order of the members.
    EXPECT_EQ(stored->usercomment, tags.value("ExifIFD:UserComment", std::string()));
    if (!method.prompt) {
      // The double "fox" shows that the column is joined from keywords_en and not from keywords,
      // which would give "fox,snow,winter".
      EXPECT_EQ(stored->keywords, "fox,snow,fox,winter");
    }

    // Exactly one deduction of the method's kind.
    auto charged = deductions(method.deduction_path, 1);
    ASSERT_EQ(charged.size(), 1u);
    // The whole body is compared, so a further member would fail the test. The charge carries the
    // bare file name, not the path.
    EXPECT_EQ(json::parse(charged[0].body),
              json({{"filename", fs::path(image).filename().string()}, {"userid", "42"}}));
    shared_fake_service().reset();
  }
}

// Puts the account into one broken state per case and checks the answer. The commands differ in
// how they answer and in the order of their checks, so the table records both, and the count at
// the end shows that none of the cases reached the keyword server.
TEST_F(KeywordCommandsTest, AccountChecksComeFirstAndSendNothing) {
  const std::string image = make_image("checks.jpg");
  // A case sets either `value` or `error`. json(nullptr) is a present value that happens to be
  // JSON null, meaning the command succeeded and returned null; std::nullopt means that the case
  // expects the other member.
  struct Case {
    const char* state;
    const char* command;
    std::optional<json> value;
    std::optional<std::string> error;
  };
  // The two combined states fix the order of the checks. For an overdue user who is also signed
  // out, the normal command answers ACCOUNT_OVERDUE, so it looks at the overdue flag first; the
  // getty and prompt commands answer null, so they look at the sign-in first.
  const Case cases[] = {
      {"signed out", "get_normal_keywords", std::nullopt, "User not logged in"},
      {"signed out", "get_normal_enhanced_keywords", std::nullopt, "User not logged in"},
      {"signed out", "get_getty_keywords", json(nullptr), std::nullopt},
      {"signed out", "get_getty_enhanced_keywords", json(nullptr), std::nullopt},
      {"signed out", "get_prompt_keywords", json(nullptr), std::nullopt},
      {"overdue, signed out", "get_normal_keywords", json("ACCOUNT_OVERDUE"), std::nullopt},
      {"overdue, signed out", "get_getty_keywords", json(nullptr), std::nullopt},
      {"overdue, signed out", "get_prompt_keywords", json(nullptr), std::nullopt},
      {"overdue", "get_getty_enhanced_keywords", json("ACCOUNT_OVERDUE"), std::nullopt},
      {"overdue", "get_prompt_keywords", json("ACCOUNT_OVERDUE"), std::nullopt},
      {"no server", "get_normal_keywords", std::nullopt, "Server URL not configured"},
      {"no server", "get_getty_keywords", std::nullopt, "Server URL not configured"},
      {"no server", "get_prompt_keywords", std::nullopt, "Server URL not configured"},
      {"no token", "get_normal_enhanced_keywords", std::nullopt, "No token found"},
      {"no token", "get_prompt_keywords", std::nullopt, "No token found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.state) + " " + c.command);
    // Undoes the previous round's damage. The later cases depend on it: "no server" expects the
    // message about the URL, which an overdue flag left over from the case before would hide.
    sign_in_for_test(keyword_server().base_url());
    const std::string state = c.state;
    run_on_workers([&]() -> awaitable<void> {
      // The token lives in AUTH_SERVICE, the rest of the state in USER_STATE, so this case returns
      // before it touches the user.
      if (state == "no token") {
        (co_await AUTH_SERVICE.lock())->token.reset();
        co_return;
      }
      auto user = co_await USER_STATE.lock();
      // Matching on a part of the name lets "overdue, signed out" pass through both this test and
      // the next one, which combines the two states.
      if (state.find("signed out") != std::string::npos) user->user_id.reset();
      if (state.find("overdue") != std::string::npos) user->is_overdue = true;
      if (state == "no server") user->serverlessurl.reset();
    }());
    // The result is dereferenced without a check, so a command named in the table above has to be
    // in kMethods too.
    const Method& method = *std::find_if(std::begin(kMethods), std::end(kMethods),
                                         [&](const Method& m) { return std::string(m.command) == c.command; });
    auto reply = call_command(c.command, arguments_for(method, image));
    if (c.error) {
      ASSERT_TRUE(reply.error.has_value());
      EXPECT_EQ(*reply.error, *c.error);
    } else {
      ASSERT_TRUE(reply.ok()) << *reply.error;
      EXPECT_EQ(*reply.value, *c.value);
    }
  }
  // Checked once after all rounds, which works because nothing resets the keyword server inside
  // the loop.
  EXPECT_EQ(keyword_requests(), 0u);
  EXPECT_EQ(row(image)->isdone, 0);
}

// A read-only or missing file comes back as a successful reply whose value describes the problem,
// while a file that cannot be decoded makes the command itself fail. In all three situations the
// keyword server must see nothing, since the result could not be stored or the image not sent.
TEST_F(KeywordCommandsTest, FileProblemsAreReportedBeforeAnythingIsSent) {
  const std::string image = make_image("readonly.jpg");
  ::chmod(image.c_str(), 0444);
  for (const char* command : {"get_normal_keywords", "get_getty_keywords", "get_prompt_keywords"}) {
    const Method& method = *std::find_if(std::begin(kMethods), std::end(kMethods),
                                         [&](const Method& m) { return std::string(m.command) == command; });
    auto reply = call_command(command, arguments_for(method, image));
    ASSERT_TRUE(reply.ok()) << command;
    const std::string text = "File is read-only and cannot be written: " + image;
    // The same text stands under `error` and `writefile`, and the whole object is compared, so an
    // additional member would be noticed.
    EXPECT_EQ(*reply.value, json({{"error", text}, {"message", "Write permission error"}, {"writefile", text}}));
  }
  // This path has neither a file nor a catalogue row; the answer must be about the file.
  const std::string missing = (dir_ / "missing.jpg").string();
  auto absent = call_command("get_normal_keywords", arguments_for(kMethods[0], missing));
  EXPECT_EQ((*absent.value)["error"], "File does not exist: " + missing);

  const std::string broken = (dir_ / "broken.jpg").string();
  // The file exists and can be written, so it passes the checks above and fails when the image is
  // opened. The temporary stream closes at the end of the statement, so the bytes are on disk
  // before the command runs.
  std::ofstream(broken) << "not a jpeg at all";
  auto undecodable = call_command("get_getty_enhanced_keywords", arguments_for(kMethods[4], broken));
  ASSERT_TRUE(undecodable.error.has_value());
  // rfind with position 0 tests for a prefix; the reason that follows the path is left open.
  EXPECT_EQ(undecodable.error->rfind("Failed to open image '" + broken + "'", 0), 0u) << *undecodable.error;
  EXPECT_EQ(keyword_requests(), 0u);
}

TEST_F(KeywordCommandsTest, BadRepliesAndFailedWritesChargeNothing) {
  const std::string image = make_image("garbage.jpg");
  // Kept so that the check below can show the failed generation did not alter a single byte of the
  // image.
  const auto before = read_file_bytes(image);
  keyword_server().script("/normal", FakeReply::text(200, "<html>502 bad gateway</html>", "text/html"));
  auto garbage = call_command("get_normal_keywords", arguments_for(kMethods[0], image));
  ASSERT_TRUE(garbage.error.has_value());
  EXPECT_EQ(garbage.error->rfind("Parse error: ", 0), 0u) << *garbage.error;
  EXPECT_EQ(read_file_bytes(image), before);

  // A status 500 with a good body is a result like any other.
  keyword_server().script("/getty", keyword_reply(json{{"keywords", {"a"}}}, 500));
  auto server_error = call_command("get_getty_keywords", arguments_for(kMethods[1], image));
  ASSERT_TRUE(server_error.ok()) << *server_error.error;
  EXPECT_EQ((*server_error.value)["writefile"], "success");
  // The charge depends on the usable body and the successful write, not on the HTTP status.
  // Waiting for it here also means it has arrived before the service is reset below.
  EXPECT_EQ(deductions("/api/client_insertdeductions_getty", 1).size(), 1u);

  // The file disappears while the server thinks: the write-back's own object, no charge.
  shared_fake_service().reset();
  // The server holds its reply back until the gate is released, which gives the test a moment in
  // which the command has sent its request but has no answer yet.
  auto gate = std::make_shared<Gate>();
  auto held = keyword_reply(server_result(kMethods[3]));
  held.hold = gate;
  keyword_server().script("/normalEnhanced", held);
  // call_command blocks until the reply is there, so it runs on a second thread while this one
  // removes the file and opens the gate.
  auto pending = std::async(std::launch::async, [&] {
    return call_command("get_normal_enhanced_keywords", arguments_for(kMethods[3], image));
  });
  // Three, because the two earlier requests of this test are still counted. The order matters:
  // once the request has arrived the command has already read the image, so removing the file now
  // hits the write-back. Removed earlier, it would fail the check for a missing file instead; the
  // gate may open only after the removal.
  ASSERT_TRUE(keyword_server().wait_for_requests(3));
  fs::remove(image);
  gate->release();
  auto failed = pending.get();
  ASSERT_TRUE(failed.ok()) << *failed.error;
  EXPECT_EQ(*failed.value,
            json({{"error", "File not found: " + image}, {"message", "Write failed"}, {"writefile", "error"}}));
  // A count of 0 skips the polling and just allows a stray charge 150 ms to show up.
  EXPECT_TRUE(deductions("/api/client_insertNormalEnhancedDeductions", 0).empty());
}

// A repeated member of the reply fails the generation only where it is one
// of the reply's own two fields; in an ignored member and in the free-form
// result the last one holds.
TEST_F(KeywordCommandsTest, RepeatedMembersOfTheReply) {
  const std::string image = make_image("repeats.jpg");
  // The replies are written as raw text because a json object holds a key once and could not
  // produce the repeats.
  keyword_server().script(
      "/getty",
      FakeReply::text(200,
                      R"({"message":"ok","usage":{"n":1,"n":2},"result":{"title":"first","keywords":["a"],)"
                      R"("title":"Second title holds","extra":{"k":1,"k":2}}})",
                      "application/json"));
  auto accepted = call_command("get_getty_keywords", arguments_for(kMethods[1], image));
  ASSERT_TRUE(accepted.ok()) << *accepted.error;
  EXPECT_EQ((*accepted.value)["writefile"], "success");
  EXPECT_EQ(exiftool_read(image)["XMP-dc:Title"], "Second title holds");

  keyword_server().script(
      "/getty", FakeReply::text(200, R"({"message":"ok","result":{"title":"a"},"result":{"title":"b"}})",
                                "application/json"));
  // Taken after the first, accepted reply has been written, so equality later means the refused
  // reply left that result in place.
  const auto before = read_file_bytes(image);
  auto refused = call_command("get_getty_keywords", arguments_for(kMethods[1], image));
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(*refused.error, "Parse error: duplicate field `result`");
  EXPECT_EQ(read_file_bytes(image), before);
}

// The getty command logs the result as the server sent it (a string that it
// re-reads as JSON, or the object itself) and as read.
TEST_F(KeywordCommandsTest, GettyLogsTheResultAsReceivedAndAsRead) {
  const std::string image = make_image("getty-log.jpg");
  // The two strings hold the same object with the members in a different order: `inner` has title
  // first, `read` is sorted by key as json writes it. That makes it visible whether a log line
  // quotes the received text or prints the parsed value.
  const std::string inner = R"({"title":"t","keywords":["a"]})";
  const std::string read = R"({"keywords":["a"],"title":"t"})";
  // In the object case the order of `inner` is already lost when the reply is built, so `read` is
  // expected throughout. In the string case the type line shows a JSON string, with outer quotes
  // and escaped inner ones, while the shape line shows the bare text.
  const struct {
    json result;
    std::string received;  // the "type" line's value
    std::string shape_line;
  } cases[] = {
      {json::parse(inner), read, "[DEBUG] get_getty_keywords - result is object: " + read},
      {json(inner), json(inner).dump(), "[DEBUG] get_getty_keywords - result is string, parsing: " + inner},
  };
  for (const auto& c : cases) {
    keyword_server().script("/getty", keyword_reply(c.result));
    // A new capture per round, so a line from the object case cannot satisfy the string case.
    CapturedLog log;
    auto reply = call_command("get_getty_keywords", arguments_for(kMethods[1], image));
    ASSERT_TRUE(reply.ok()) << *reply.error;
    const auto lines = log.out();
    auto has = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };
    EXPECT_TRUE(has("[DEBUG] get_getty_keywords - response.result type: " + c.received)) << c.received;
    EXPECT_TRUE(has(c.shape_line)) << c.shape_line;
    EXPECT_TRUE(has("[DEBUG] get_getty_keywords - parsed result: " + read)) << c.received;
  }
}

// A result of null counts as a finished generation: the file is marked, the row updated and the
// user charged once, just as with real prompts.
TEST_F(KeywordCommandsTest, PromptResultOfNullIsStoredWithEmptyPrompts) {
  const std::string image = make_image("prompt.jpg");
  keyword_server().script("/prompt", keyword_reply(nullptr));
  auto reply = call_command("get_prompt_keywords", {{"filePath", image}});
  ASSERT_TRUE(reply.ok()) << *reply.error;
  // enorcn appears as 0 although the call passed just filePath, and the prompts themselves are not
  // part of the reply.
  EXPECT_EQ(*reply.value, json::parse(R"({"enorcn":0,"isdone":1,"isgetty":0,"iskeywords":0,"method":2,)"
                                      R"("writefile":"success"})"));
  const json marker = json::parse(exiftool_read(image).value("ExifIFD:UserComment", std::string("{}")));
  EXPECT_EQ(marker["prompt5"], "");
  EXPECT_EQ(row(image)->iskeywords, 0);
  EXPECT_EQ(deductions("/api/client_insertdeductions_prompt", 1).size(), 1u);
}

// The getty line quotes the first 200 bytes of a result sent as a string:
// a token that the cut falls inside is hidden all the same, long or short
// of it. A short token that the service sent as the user id is hidden where
// the user id stands in the lines.
TEST_F(KeywordCommandsTest, ATokenAcrossTheGettyLineCutOrAsTheUserIdIsHidden) {
  const std::string image = make_image("getty-cut.jpg");
  const std::string line = "[DEBUG] get_getty_keywords - result is string, parsing: ";
  // Two lengths, 40 and 12 bytes, with a common beginning that the search below can look for.
  for (const std::string& token : {"SENTINEL-" + std::string(31, 'k'), std::string("SENTINEL-12b")}) {
    SCOPED_TRACE(token);
    sign_in_for_test(keyword_server().base_url(), token);
    const std::string start = R"({"keywords":["a"],"title":")";
    // Places the middle of the token at byte 200. `start` has 27 bytes, so the 40-byte token gets
    // 200 - 20 - 27 = 153 letters in front and covers bytes 180 to 219; the 12-byte one gets 167
    // and covers 194 to 205. Hiding complete tokens after the cut would miss the half that is
    // left.
    const std::string inner = start + std::string(200 - token.size() / 2 - start.size(), 't') + token +
                              std::string(50, 't') + "\"}";
    keyword_server().script("/getty", keyword_reply(json(inner)));
    CapturedLog log;
    auto reply = call_command("get_getty_keywords", arguments_for(kMethods[1], image));
    ASSERT_TRUE(reply.ok()) << *reply.error;
    const auto lines = log.out();
    const auto cut =
        std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(line); });
    ASSERT_NE(cut, lines.end()) << log.all();
    // The text in front of the token must still be readable, so dropping the whole line would not
    // pass.
    EXPECT_TRUE(cut->starts_with(line + start + "ttt")) << *cut;
    // Looks for the common beginning and not the full token, because a half left by the cut would
    // not match the full one.
    EXPECT_EQ(log.all().find("SENTINEL"), std::string::npos) << log.all();
  }

  const std::string token = "tok12";
  sign_in_for_test(keyword_server().base_url(), token);
  // Has to follow the sign-in, which sets up the user state; from here the user id and the token
  // are the same five characters.
  run_on_workers([&]() -> awaitable<void> { (co_await USER_STATE.lock())->user_id = token; }());
  keyword_server().script("/normal", keyword_reply(server_result(kMethods[0])));
  CapturedLog log;
  auto reply = call_command("get_normal_keywords", arguments_for(kMethods[0], image));
  ASSERT_TRUE(reply.ok()) << *reply.error;
  // The deduction runs detached and writes the "Background" line expected below, so the log is
  // read only after the charge has arrived.
  EXPECT_EQ(deductions("/api/client_insertdeductions", 1).size(), 1u);
  const std::string all = log.all();
  EXPECT_NE(all.find("get_normal_keywords - user_id: <hidden>, serverlessurl: https://"), std::string::npos)
      << all;
  EXPECT_NE(all.find("Background: starting deductions for user: <hidden>, file: getty-cut.jpg"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("tok12"), std::string::npos) << all;
}

}  // namespace
