/*
 * Checks a command's way from the page's JSON arguments to its reply. Conversion of single values
 * is tested first, then the error texts, then the command table against a list kept here, which
 * also drives the check of argument order. The last test works on the shared catalogue behind
 * DATABASE: it fills the table, holds the lock while calls pile up, then lets go and inspects each
 * reply. Its steps depend on their order, since the calls may only start once the lock is known to
 * be held.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/command_args.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "async_test.h"
#include "command_client.h"
#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"

namespace {

struct ConversionCase {
  const char* json_text;
  ArgType type;
  bool accepted;
};

TEST(CommandArgs, ConvertsOnlyExactTypes) {
  // The integer cases sit on both edges of 32 bits: 2147483647 fits and 2147483648 does not. 1.0
  // and 1e2 are whole in value but are parsed as floating point, so they are refused like 1.5.
  // Null is accepted only where a JSON value is expected.
  const ConversionCase cases[] = {
      {"1", ArgType::kInt32, true},
      {"-2147483648", ArgType::kInt32, true},
      {"2147483647", ArgType::kInt32, true},
      {"2147483648", ArgType::kInt32, false},
      {"-2147483649", ArgType::kInt32, false},
      {"1.5", ArgType::kInt32, false},
      {"1.0", ArgType::kInt32, false},
      {"1e2", ArgType::kInt32, false},
      {"\"1\"", ArgType::kInt32, false},
      {"null", ArgType::kInt32, false},
      {"true", ArgType::kInt32, false},
      {"\"a\"", ArgType::kText, true},
      {"\"\"", ArgType::kText, true},
      {"null", ArgType::kText, false},
      {"1", ArgType::kText, false},
      {"[\"a\",\"b\"]", ArgType::kTextList, true},
      {"[]", ArgType::kTextList, true},
      {"[\"a\",1]", ArgType::kTextList, false},
      {"\"a\"", ArgType::kTextList, false},
      {"null", ArgType::kTextList, false},
      {"null", ArgType::kJson, true},
      {"{\"a\":[1]}", ArgType::kJson, true},
      {"[1,\"x\",null]", ArgType::kJsonList, true},
      {"{}", ArgType::kJsonList, false},
  };
  for (const auto& c : cases) {
    auto converted = convert_argument(json::parse(c.json_text), c.type);
    EXPECT_EQ(converted.ok(), c.accepted) << c.json_text << " as type " << static_cast<int>(c.type);
  }
}

TEST(CommandArgs, MismatchReasonsNeverQuoteTexts) {
  // For a text, the reason gives just its type, so what the page sent does not end up in an error
  // message. Numbers are quoted, as the next two checks show.
  auto converted = convert_argument(json("secret-password"), ArgType::kInt32);
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error(), "invalid type: string, expected i32");
  EXPECT_EQ(convert_argument(json::parse("1.5"), ArgType::kInt32).error(),
            "invalid type: floating point number `1.5`, expected i32");
  EXPECT_EQ(convert_argument(json::parse("2147483648"), ArgType::kInt32).error(),
            "invalid value: integer `2147483648`, expected i32");
}

TEST(Dispatcher, RejectsBadArgumentsWithExactTexts) {
  struct Case {
    const char* command;
    const char* arguments;
    const char* error;
  };
  // A key that is present but null is a type mismatch, whereas an absent key has its own wording.
  // For a list, the reason describes the element at fault: ["a",1] is reported as the integer 1,
  // not as a bad list.
  const Case cases[] = {
      {"load_from_sqlite", R"({"page":"1","isdone":0,"pagesize":10})",
       "invalid args `page` for command `load_from_sqlite`: invalid type: string, expected i32"},
      {"load_from_sqlite", R"({"page":2147483648,"isdone":0,"pagesize":10})",
       "invalid args `page` for command `load_from_sqlite`: invalid value: integer `2147483648`, expected i32"},
      {"load_from_sqlite", R"({"page":1.5,"isdone":0,"pagesize":10})",
       "invalid args `page` for command `load_from_sqlite`: invalid type: floating point number `1.5`, "
       "expected i32"},
      // Arguments are read in order: the first bad one is reported.
      {"load_from_sqlite", R"({"page":1,"pagesize":null})",
       "invalid args `isdone` for command `load_from_sqlite`: command load_from_sqlite missing required key "
       "isdone"},
      {"get_getty_keywords", R"({"filePath":"/a.jpg"})",
       "invalid args `preinput` for command `get_getty_keywords`: command get_getty_keywords missing required "
       "key preinput"},
      {"reload_folder", R"({"folderPath":null})",
       "invalid args `folderPath` for command `reload_folder`: invalid type: null, expected a string"},
      {"get_iptc", R"({"filePaths":["a",1]})",
       "invalid args `filePaths` for command `get_iptc`: invalid type: integer `1`, expected a string"},
      {"login", R"({})", "invalid args `credentials` for command `login`: command login missing required key "
                         "credentials"},
  };
  for (const auto& c : cases) {
    auto reply = call_command_text(c.command, c.arguments);
    // This has to stop the test on failure, because the next line dereferences the error.
    ASSERT_TRUE(reply.error.has_value()) << c.command << " " << c.arguments;
    EXPECT_EQ(*reply.error, c.error);
  }
}

// The program's 34 commands as the page knows them: name, then the arguments in the
// order read, each with its type.
struct ListedCommand {
  std::string_view name;
  std::vector<ArgSpec> args;
};
const std::vector<ListedCommand>& listed_commands() {
  using enum ArgType;
  // Built on the first call and shared afterwards, so the reference returned stays valid for the
  // tests that loop over it.
  static const std::vector<ListedCommand> list = {
      {"login", {{"credentials", kJson}}},
      {"logout", {}},
      {"authenticate", {{"credentials", kJson}}},
      {"check_login", {}},
      {"get_balance", {}},
      {"get_user", {}},
      {"check_overdue", {}},
      {"client_version", {}},
      {"get_app_version", {}},
      {"open_folder", {}},
      {"reload_folder", {{"folderPath", kText}}},
      {"get_iptc", {{"filePaths", kTextList}}},
      {"save_csv", {{"dataToSave", kJsonList}, {"stockname", kText}}},
      {"delete_temp_file", {{"singleOrAll", kInt32}, {"filePath", kText}}},
      {"remove_metadata", {{"filePath", kText}, {"json", kText}}},
      {"save_single_image", {{"method", kInt32}, {"filePath", kText}, {"jsonData", kJson}}},
      {"rename_sha", {}},
      {"load_from_sqlite", {{"page", kInt32}, {"isdone", kInt32}, {"pagesize", kInt32}}},
      {"get_count_by_page", {{"isdone", kInt32}, {"pagesize", kInt32}}},
      {"get_files_number_by_conditions", {{"isdone", kInt32}}},
      {"select_single_update", {{"filepath", kText}, {"isselected", kInt32}}},
      {"select_all_update", {{"isselected", kInt32}, {"isdone", kInt32}}},
      {"get_selected_files_number", {}},
      {"get_selected_file_paths", {}},
      {"get_single_file_by_path", {{"filepath", kText}}},
      {"get_data_to_edit", {{"filepath", kText}}},
      {"get_filedata_to_export", {{"method", kInt32}}},
      {"drop_table", {}},
      {"get_normal_keywords", {{"filePath", kText}, {"enorcn", kInt32}, {"preinput", kText}}},
      {"get_normal_enhanced_keywords", {{"filePath", kText}, {"enorcn", kInt32}, {"preinput", kText}}},
      {"get_getty_keywords", {{"filePath", kText}, {"preinput", kText}}},
      {"get_getty_enhanced_keywords", {{"filePath", kText}, {"preinput", kText}}},
      {"get_prompt_keywords", {{"filePath", kText}}},
      {"batch_process_keywords",
       {{"filePaths", kTextList}, {"method", kInt32}, {"enorcn", kInt32}, {"preinput", kText}}},
  };
  return list;
}

// "key:type, ..." of an argument list, for readable mismatches.
std::string describe(const std::vector<ArgSpec>& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ", ";
    // A path is a text that may not hold a NUL: on the page's side it is a
    // text like any other.
    static constexpr const char* kTypeNames[] = {"i32", "text", "text list", "json", "json list", "text", "text list"};
    // The names are looked up by the enum's numeric value, so they must stand in the order of
    // ArgType. The assertion checks the count only: seven names for kPathList at position six.
    static_assert(std::size(kTypeNames) == static_cast<size_t>(ArgType::kPathList) + 1);
    text += std::string(arg.key) + ": " + kTypeNames[static_cast<int>(arg.type)];
  }
  return text;
}

// A value the type accepts, and one it refuses (none for a JSON value).
json accepted_value(ArgType type) {
  switch (type) {
    case ArgType::kInt32: return 1;
    case ArgType::kText: return "x";
    case ArgType::kTextList: return json::array({"x"});
    case ArgType::kJson: return json::object();
    case ArgType::kJsonList: return json::array();
    case ArgType::kPath: return "x";
    case ArgType::kPathList: return json::array({"x"});
  }
  return nullptr;
}
std::optional<json> refused_value(ArgType type) {
  switch (type) {
    // A digit inside a text must not be turned into a number.
    case ArgType::kInt32: return json("1");
    case ArgType::kText: return json(1);
    case ArgType::kTextList: return json("x");
    // No value can be of the wrong type here, so the caller skips its mistyped call.
    case ArgType::kJson: return std::nullopt;
    case ArgType::kJsonList: return json::object();
    case ArgType::kPath: return json(1);
    case ArgType::kPathList: return json("x");
  }
  return std::nullopt;
}

TEST(Dispatcher, CommandTableIsTheListedCommands) {
  std::map<std::string_view, std::string> table;
  for (const auto& spec : command_table()) {
    // emplace reports false when the name is already there. Without this check a command listed
    // twice would vanish silently in the map.
    EXPECT_TRUE(table.emplace(spec.name, describe(spec.args)).second) << "twice in the table: " << spec.name;
  }
  ASSERT_EQ(listed_commands().size(), 34u);
  // With equal sizes, finding each listed name in the table also proves that the table holds no
  // further command.
  EXPECT_EQ(table.size(), listed_commands().size());
  for (const auto& command : listed_commands()) {
    auto found = table.find(command.name);
    ASSERT_NE(found, table.end()) << "not in the table: " << command.name;
    EXPECT_EQ(found->second, describe(command.args)) << command.name;
  }

  // Several of these differ from login only by case or a space, which shows that names are
  // compared exactly.
  const char* unknown[] = {"Login", "login ", " login", "LOGIN", "get_language", "set_language",
                           "get_supported_languages", "detect_language", "read_file", "read_file_as_base64", ""};
  for (const char* name : unknown) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(dispatch_command(name, json::object(), reply)) << "'" << name << "'";
    EXPECT_EQ(command_not_found_text(name), std::string("Command ") + name + " not found");
  }
}

// Through the dispatcher: each argument is read by its key, in the listed
// order, as its type. With the arguments before it given and it missing or of
// a refused type, the call names that argument (and the handler never runs).
TEST(Dispatcher, ReadsTheListedArgumentsInOrder) {
  for (const auto& command : listed_commands()) {
    // Grows by one accepted value per round. For load_from_sqlite the first call sends {}, and
    // page is reported missing; the next sends page as "1" and is refused; then page is set to 1
    // and isdone takes its turn. Commands without arguments make no call here.
    json given = json::object();
    for (const auto& arg : command.args) {
      SCOPED_TRACE(std::string(command.name) + " " + std::string(arg.key));
      const std::string prefix =
          "invalid args `" + std::string(arg.key) + "` for command `" + std::string(command.name) + "`: ";
      auto missing = call_command(command.name, given);
      ASSERT_TRUE(missing.error.has_value());
      EXPECT_EQ(*missing.error, prefix + "command " + std::string(command.name) + " missing required key " +
                                    std::string(arg.key));
      if (auto refused = refused_value(arg.type)) {
        // The wrong value goes into a copy, so that later rounds still start from accepted values
        // only.
        json wrong = given;
        wrong[std::string(arg.key)] = *refused;
        auto mistyped = call_command(command.name, wrong);
        ASSERT_TRUE(mistyped.error.has_value());
        // Only the start is compared, since the rest of the text depends on the type.
        EXPECT_EQ(mistyped.error->rfind(prefix, 0), 0u) << *mistyped.error;
      }
      // Added after both checks, so the next argument becomes the first one missing. After the
      // last argument the loop ends, and the complete set is never sent.
      given[std::string(arg.key)] = accepted_value(arg.type);
    }
  }
}

TEST(Dispatcher, NullIsPassedOnForJsonValues) {
  // A null credentials value passes the argument check and reaches the
  // handlers, which refuse it in their own words.
  auto login = call_command_text("login", R"({"credentials":null})");
  ASSERT_TRUE(login.ok()) << login.error.value_or("");
  // login reports the refusal as a normal answer whose body carries the error fields, while
  // authenticate below uses the reply's error.
  EXPECT_EQ(*login.value, json({{"error", true},
                                {"errorCode", "AUTH_INVALID_PARAMS"},
                                {"message", "Invalid login parameters: null"},
                                {"success", false}}));
  auto authenticate = call_command_text("authenticate", R"({"credentials":null})");
  ASSERT_TRUE(authenticate.error.has_value());
  EXPECT_EQ(*authenticate.error, "Invalid authenticate parameters");
}

// A one-message channel: a release sent before the holder waits is kept.
using Release = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Holds the catalogue's lock until a message arrives on `release`.
awaitable<void> hold_catalogue(std::promise<void>* locked, Release* release) {
  // The lock belongs to this local, so it is held across the wait below and released when the
  // coroutine ends.
  auto database = co_await DATABASE.lock();
  // Signalled only once the lock is taken, so whoever waits on the promise knows that the
  // catalogue is held.
  locked->set_value();
  boost::system::error_code ignored;
  // redirect_error stores a failed receive in the variable instead of throwing, so the coroutine
  // ends normally and lets the lock go in that case too.
  co_await release->async_receive(asio::redirect_error(asio::use_awaitable, ignored));
}

TEST(Dispatcher, OverlappingCallsAreEachAnsweredOnce) {
  const std::vector<std::string> names = {"a.jpg", "b.jpg", "c.jpg", "d.jpg", "e.jpg"};
  // The coroutine uses the captures of a temporary lambda, which lives only until this statement
  // ends, so it must be finished by then. Its checks are EXPECT because ASSERT contains a plain
  // return, which a coroutine does not allow.
  run_on_workers([&]() -> awaitable<void> {
    auto database = co_await DATABASE.lock();
    EXPECT_TRUE(recreate_files_table(*database).ok());
    for (const auto& name : names) {
      NewFileRecord record;
      record.file = name;
      record.filepath = "/photos/" + name;
      EXPECT_TRUE(insert_file(*database, record).ok());
    }
  }());

  // While the test holds the catalogue, every call has started (the
  // dispatcher never waits) and none can finish; once it lets go, each call
  // runs and answers its own page, once.
  Release release(worker_pool().get_executor(), 1);
  std::promise<void> locked;
  std::promise<void> held_done;
  // The completion handler runs when the coroutine is over, whether it returned or threw, and by
  // then the lock is free.
  asio::co_spawn(worker_pool(), hold_catalogue(&locked, &release), [&](std::exception_ptr) { held_done.set_value(); });
  // Without this wait a call could reach the lock before the holder does and answer early, and the
  // check for zero answers would fail by chance.
  locked.get_future().wait();

  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < 50; ++i) {
    auto reply = std::make_shared<RecordingReply>();
    // Pages count from 1 and hold one row each, so with five names the calls cycle through pages 1
    // to 5: call 7 asks for page 3.
    const int page = i % static_cast<int>(names.size()) + 1;
    ASSERT_TRUE(dispatch_command("load_from_sqlite", json{{"page", page}, {"isdone", 2}, {"pagesize", 1}}, reply));
    replies.push_back(reply);
  }
  for (const auto& reply : replies) EXPECT_EQ(reply->answers(), 0);
  ASSERT_TRUE(release.try_send(boost::system::error_code()));
  // The holder keeps plain pointers to the promise and the channel, so it must be done before
  // these locals go out of scope.
  held_done.get_future().wait();

  for (std::size_t i = 0; i < replies.size(); ++i) {
    auto answer = replies[i]->wait(std::chrono::seconds(30));
    ASSERT_TRUE(answer.ok()) << answer.error.value_or("");
    ASSERT_EQ(answer.value->size(), 1u) << answer.value->dump();
    // The same remainder that chose the page picks the expected name: reply 7 must carry names[2],
    // c.jpg. An answer delivered to the wrong caller would show up here.
    EXPECT_EQ((*answer.value)[0]["file"], names[i % names.size()]);
  }
  // Counted in a second pass, after all the replies have come in, so that a repeated answer
  // arriving while later ones were awaited is noticed as well.
  for (const auto& reply : replies) EXPECT_EQ(reply->answers(), 1);
}

}  // namespace
