#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "app/command_args.h"
#include "app/command_table.h"
#include "app/dispatcher.h"
#include "command_client.h"

namespace {

struct ConversionCase {
  const char* json_text;
  ArgType type;
  bool accepted;
};

TEST(CommandArgs, ConvertsOnlyExactTypes) {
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
    ASSERT_TRUE(reply.error.has_value()) << c.command << " " << c.arguments;
    EXPECT_EQ(*reply.error, c.error);
  }
}

TEST(Dispatcher, KnowsExactlyTheThirtyFourNames) {
  std::set<std::string_view> names;
  for (const auto& spec : command_table()) names.insert(spec.name);
  EXPECT_EQ(names.size(), 34u);
  EXPECT_EQ(command_table().size(), 34u);

  const char* unknown[] = {"Login", "login ", " login", "LOGIN", "get_language", "set_language",
                           "get_supported_languages", "detect_language", "read_file", "read_file_as_base64", ""};
  for (const char* name : unknown) {
    auto reply = std::make_shared<RecordingReply>();
    EXPECT_FALSE(dispatch_command(name, json::object(), reply)) << "'" << name << "'";
    EXPECT_EQ(command_not_found_text(name), std::string("Command ") + name + " not found");
  }
}

TEST(Dispatcher, NullIsPassedOnForJsonValues) {
  // A null credentials value passes the argument check; whatever the handler
  // answers, it is not the argument rejection.
  auto reply = call_command_text("login", R"({"credentials":null})");
  if (reply.error) {
    EXPECT_EQ(reply.error->find("invalid args"), std::string::npos) << *reply.error;
  }
}

TEST(Dispatcher, OverlappingCallsAreEachAnsweredOnce) {
  std::vector<std::shared_ptr<RecordingReply>> replies;
  for (int i = 0; i < 50; ++i) {
    auto reply = std::make_shared<RecordingReply>();
    ASSERT_TRUE(dispatch_command("get_data_to_edit", json{{"filepath", 7}}, reply));
    replies.push_back(reply);
  }
  for (auto& reply : replies) {
    auto answer = reply->wait(std::chrono::seconds(10));
    EXPECT_TRUE(answer.error.has_value());
  }
  for (auto& reply : replies) EXPECT_EQ(reply->answers(), 1);
}

}  // namespace
