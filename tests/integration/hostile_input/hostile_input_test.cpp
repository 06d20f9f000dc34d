// Hostile and odd arguments at the command boundary: each message goes the
// way the page bridge takes it (read under the JSON policy, then the real
// dispatcher), gets an error as its one answer, the next command still
// answers, and nothing beside the target is touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "command_client.h"
#include "image_fixtures.h"
#include "shell/bridge_protocol.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kRunKey = "k";
// Every message names the page load that sent it.
#define PAGE_LOAD "\"load\":\"0123456789abcdef0123456789abcdef\","

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The page bridge's handling of one message: a call whose arguments could
// not be read is answered with that text, any other goes to the dispatcher.
CommandReply send_message(const std::string& name, const std::string& args_text) {
  const std::string text =
      R"({"key":"k",)" PAGE_LOAD R"("id":7,"kind":"invoke","name":")" + name + R"(","args":)" + args_text + "}";
  auto call = parse_page_call(text, kRunKey, takes_path_list);
  if (!call.ok()) {
    ADD_FAILURE() << "the message was refused without an answer: " << call.error();
    return {};
  }
  EXPECT_EQ(call->id, 7);
  if (call->args_error) return CommandReply{std::nullopt, *call->args_error};
  auto reply = std::make_shared<RecordingReply>();
  EXPECT_TRUE(dispatch_command(call->name, std::move(call->args), reply, std::move(call->repeated_args),
                               std::move(call->path_lists)));
  return reply->wait(std::chrono::seconds(30));
}

std::string quoted(const std::string& text) { return json(text).dump(); }

class HostileInput : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hostile-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const auto jpeg = fixtures::real_jpeg(16, 16);
    image_bytes_.assign(jpeg.begin(), jpeg.end());
    for (const char* name : {"a.jpg", "victim", "victim.jpg"})
      std::ofstream(dir_ / name, std::ios::binary) << image_bytes_;
    ASSERT_EQ(::mkfifo((dir_ / "pipe.jpg").c_str(), 0600), 0);
    fs::create_directory(dir_ / "folder.jpg");
    // A character device named like an image, and a FIFO with a writer, so
    // that opening it does not fail by itself.
    fs::create_symlink("/dev/zero", dir_ / "zero.jpg");
    ASSERT_EQ(::mkfifo((dir_ / "held.jpg").c_str(), 0600), 0);
    held_writer_ = ::open((dir_ / "held.jpg").c_str(), O_RDWR | O_NONBLOCK);
    ASSERT_GE(held_writer_, 0);
  }
  void TearDown() override {
    ::close(held_writer_);
    fs::remove_all(dir_);
  }

  std::string path(const char* name) const { return (dir_ / name).string(); }

  fs::path dir_;
  std::string image_bytes_;
  int held_writer_ = -1;
};

TEST_F(HostileInput, EveryShapeIsAnsweredWithAnErrorAndTouchesNothingElse) {
  const std::string a = path("a.jpg");
  const std::string a_text = quoted(a);
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // JSON escapes as the page's JSON.stringify writes them.
  const std::string a_escaped = a_text.substr(0, a_text.size() - 1);
  struct Case {
    const char* what;
    std::string command;
    std::string args;
    std::string answer_holds;  // in the error text, or in the reply value's text
  };
  const Case cases[] = {
      {"deep nesting", "save_single_image",
       R"({"method":0,"filePath":)" + a_text + R"(,"jsonData":)" + deep + "}",
       "invalid args `jsonData` for command `save_single_image`: nesting deeper than 128 levels"},
      {"number out of range", "save_single_image",
       R"({"method":0,"filePath":)" + a_text + R"(,"jsonData":{"title":1e400}})",
       "invalid args `jsonData` for command `save_single_image`: number out of range"},
      {"repeated argument", "save_single_image",
       R"({"method":0,"filePath":)" + a_text + R"(,"method":1,"jsonData":{"title":"x"}})",
       "invalid args `method` for command `save_single_image`: duplicate field `method`"},
      {"message over the limit", "get_iptc",
       R"({"filePaths":[)" + quoted(std::string(kPageMessageLimit, 'a')) + "]}",
       "invalid args for command `get_iptc`: the message is larger than the limit of 64 MiB"},
      {"lone surrogate", "remove_metadata", R"({"filePath":)" + a_escaped + R"(\ud800","json":""})",
       "invalid args `filePath` for command `remove_metadata`: invalid JSON at byte"},
      {"lone low surrogate", "get_iptc", R"({"filePaths":["a\udc00b"]})",
       "invalid args `filePaths` for command `get_iptc`: invalid JSON at byte"},
      {"NUL ending a path", "delete_temp_file",
       R"({"singleOrAll":0,"filePath":)" + quoted(path("victim") + std::string(1, '\0')) + "}",
       "invalid args `filePath` for command `delete_temp_file`: invalid value: a path holding a NUL"},
      {"NUL inside a path", "remove_metadata",
       R"({"filePath":)" + quoted(a + std::string(1, '\0') + "/../victim.jpg") + R"(,"json":""})",
       "invalid args `filePath` for command `remove_metadata`: invalid value: a path holding a NUL"},
      {"NUL in a path list", "get_iptc", R"({"filePaths":[)" + quoted(a + std::string(1, '\0')) + "]}",
       "invalid args `filePaths` for command `get_iptc`: invalid value: a path holding a NUL"},
      {"number in a path list", "get_iptc", R"({"filePaths":[)" + a_text + R"(,7]})",
       "invalid args `filePaths` for command `get_iptc`: invalid type: integer `7`, expected a string"},
      {"list in a path list", "batch_process_keywords",
       R"({"filePaths":[)" + a_text + R"(,[]],"method":0,"enorcn":0,"preinput":""})",
       "invalid args `filePaths` for command `batch_process_keywords`: invalid type: array, expected a "
       "string"},
      {"path list given twice", "get_iptc", R"({"filePaths":[)" + a_text + R"(],"filePaths":[]})",
       "invalid args `filePaths` for command `get_iptc`: duplicate field `filePaths`"},
      {"FIFO to remove_metadata", "remove_metadata",
       R"({"filePath":)" + quoted(path("pipe.jpg")) + R"(,"json":""})", "Failed to write metadata: IO error"},
      {"FIFO to save_single_image", "save_single_image",
       R"({"method":0,"filePath":)" + quoted(path("pipe.jpg")) + R"(,"jsonData":{"title":"t"}})",
       "Failed to write metadata: IO error"},
      {"character device to remove_metadata", "remove_metadata",
       R"({"filePath":)" + quoted(path("zero.jpg")) + R"(,"json":""})", "Failed to write metadata: IO error"},
      {"character device to save_single_image", "save_single_image",
       R"({"method":0,"filePath":)" + quoted(path("zero.jpg")) + R"(,"jsonData":{"title":"t"}})",
       "Failed to write metadata: IO error"},
      {"FIFO with a writer to remove_metadata", "remove_metadata",
       R"({"filePath":)" + quoted(path("held.jpg")) + R"(,"json":""})", "Failed to write metadata: IO error"},
      {"FIFO with a writer to save_single_image", "save_single_image",
       R"({"method":0,"filePath":)" + quoted(path("held.jpg")) + R"(,"jsonData":{"title":"t"}})",
       "Failed to write metadata: IO error"},
      {"folder named like an image", "remove_metadata",
       R"({"filePath":)" + quoted(path("folder.jpg")) + R"(,"json":""})",
       "Failed to write metadata: IO error"},
      {"folder to save_single_image", "save_single_image",
       R"({"method":0,"filePath":)" + quoted(path("folder.jpg")) + R"(,"jsonData":{"title":"t"}})",
       "Failed to write metadata: IO error"},
      {"10 MB path", "remove_metadata",
       R"({"filePath":)" + quoted(dir_.string() + "/" + std::string(10 << 20, 'a')) + R"(,"json":""})",
       "error: File not found: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CommandReply reply = send_message(c.command, c.args);
    const std::string answer = reply.error ? *reply.error : reply.value ? to_compact_text(*reply.value) : "";
    EXPECT_NE(answer.find(c.answer_holds), std::string::npos) << answer.substr(0, 400);

    const CommandReply next = send_message("get_selected_files_number", "{}");
    EXPECT_TRUE(next.ok()) << next.error.value_or("");
    for (const char* name : {"a.jpg", "victim", "victim.jpg"}) {
      EXPECT_EQ(read_all(dir_ / name), image_bytes_) << name;
    }
    EXPECT_TRUE(fs::is_fifo(dir_ / "pipe.jpg"));
  }
}

// A repeated key where the command reads no field keeps its last value: in
// a free-form argument and among keys that are no argument.
TEST_F(HostileInput, RepeatsOutsideTheArgumentKeysKeepTheLastValue) {
  const CommandReply reply =
      send_message("save_single_image", R"({"zzz":1,"zzz":2,"method":0,"filePath":)" + quoted(path("a.jpg")) +
                                            R"(,"jsonData":{"title":"x","title":"last","u":{"k":1,"k":2}}})");
  ASSERT_TRUE(reply.ok()) << reply.error.value_or("");
  EXPECT_NE(read_all(dir_ / "a.jpg").find(">last</rdf:li>"), std::string::npos);
}

// The size limit on a message: a call naming 100,000 files is read whole;
// one over the limit is answered from its envelope without reading its
// arguments.
TEST(HostileBridgeMessage, SizeLimit) {
  // `count` paths as a JSON list.
  const auto path_list = [](std::size_t count) {
    std::string list = "[";
    for (std::size_t i = 0; i < count; ++i)
      list += (i ? "," : "") + quoted("/home/someone/Pictures/stock/2026/" + std::to_string(i) + ".jpg");
    return list + "]";
  };
  const std::string paths = path_list(100000);
  const std::string envelope =
      R"({"key":"k",)" PAGE_LOAD R"("id":4,"kind":"invoke","name":"get_iptc","args":)";
  auto large = parse_page_call(envelope + R"({"filePaths":)" + paths + "}}", kRunKey, takes_path_list);
  ASSERT_TRUE(large.ok());
  EXPECT_FALSE(large->args_error.has_value());
  ASSERT_EQ(large->path_lists.size(), 1u);
  EXPECT_EQ(large->path_lists[0].texts.size(), 100000u);

  struct Case {
    const char* what;
    std::string args;
  };
  const Case cases[] = {
      {"one long path", R"({"filePaths":[)" + quoted(std::string(kPageMessageLimit, 'a')) + "]}"},
      {"many paths", R"({"filePaths":)" + path_list(1500000) + "}"},
      {"broken arguments", "{" + std::string(kPageMessageLimit, '[')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto refused = parse_page_call(envelope + c.args + "}", kRunKey, takes_path_list);
    ASSERT_TRUE(refused.ok()) << refused.error();
    EXPECT_EQ(refused->id, 4);
    EXPECT_EQ(refused->args_error.value_or(""),
              "invalid args for command `get_iptc`: the message is larger than the limit of 64 MiB");
  }
  // At the limit exactly the message is read whole; one byte more is not.
  const std::string head = envelope + R"({"filePaths":[")";
  const std::string tail = R"("]}})";
  for (std::size_t size : {kPageMessageLimit, kPageMessageLimit + 1}) {
    SCOPED_TRACE(size);
    const std::string text = head + std::string(size - head.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(text.size(), size);
    auto call = parse_page_call(text, kRunKey, takes_path_list);
    ASSERT_TRUE(call.ok()) << call.error();
    if (size == kPageMessageLimit) {
      EXPECT_FALSE(call->args_error.has_value()) << *call->args_error;
      ASSERT_EQ(call->path_lists.size(), 1u);
      ASSERT_EQ(call->path_lists[0].texts.size(), 1u);
      EXPECT_EQ(call->path_lists[0].texts[0].size(), size - head.size() - tail.size());
    } else {
      EXPECT_TRUE(call->args_error.has_value());
    }
  }
  // Only a message in which the envelope comes first can be answered.
  EXPECT_FALSE(parse_page_call(R"({"args":{"filePaths":[)" + quoted(std::string(kPageMessageLimit, 'a')) +
                                   R"(]},"key":"k",)" PAGE_LOAD
                                   R"("id":4,"kind":"invoke","name":"get_iptc"})",
                               kRunKey)
                   .ok());
}

// Reading a FIFO (with or without a writer) or a device named like an image
// at import does not wait on it: the import answers and the next command
// runs.
TEST_F(HostileInput, ImportOfAFifoAnswers) {
  const CommandReply reply =
      send_message("get_iptc", R"({"filePaths":[)" + quoted(path("pipe.jpg")) + "," +
                                   quoted(path("held.jpg")) + "," + quoted(path("zero.jpg")) + "]}");
  ASSERT_TRUE(reply.ok()) << reply.error.value_or("");
  EXPECT_EQ((*reply.value)["total"], 3);
  EXPECT_TRUE(send_message("get_selected_files_number", "{}").ok());
}

// A command's path list is taken out of the arguments as it is read, when
// the envelope has named the command by then; otherwise, and when an
// element is no string, it stays a JSON array for the command's reader.
TEST(HostileBridgeMessage, PathListsAreTakenOutOnlyWhereTheCommandReadsOne) {
  const std::string list = R"(["/p/a.jpg","/p/\"\u00e9\".jpg","/p/c.jpg"])";
  const std::vector<std::string> texts = {"/p/a.jpg", "/p/\"\xC3\xA9\".jpg", "/p/c.jpg"};
  struct Case {
    const char* what;
    std::string message;
    const char* member;
    std::optional<json> left;  // what the arguments hold: nothing, a taken list (null there)
  };
  const std::string head = R"({"key":"k",)" PAGE_LOAD R"("id":5,"kind":"invoke",)";
  const Case cases[] = {
      {"named first", head + R"("name":"get_iptc","args":{"filePaths":)" + list + "}}", "filePaths",
       std::nullopt},
      {"named after the arguments", head + R"("args":{"filePaths":)" + list + R"(},"name":"get_iptc"})",
       "filePaths", json(texts)},
      {"another command's list", head + R"("name":"save_csv","args":{"dataToSave":)" + list + "}}",
       "dataToSave", json(texts)},
      {"an element that is no string",
       head + R"("name":"get_iptc","args":{"filePaths":["/p/a.jpg",{"b":1}]}})", "filePaths",
       json::array({"/p/a.jpg", {{"b", 1}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto call = parse_page_call(c.message, kRunKey, takes_path_list);
    ASSERT_TRUE(call.ok()) << call.error();
    ASSERT_FALSE(call->args_error.has_value()) << *call->args_error;
    if (c.left) {
      EXPECT_TRUE(call->path_lists.empty());
      EXPECT_EQ(call->args[c.member], *c.left);
      continue;
    }
    EXPECT_TRUE(call->args[c.member].is_null());
    ASSERT_EQ(call->path_lists.size(), 1u);
    EXPECT_EQ(call->path_lists[0].key, c.member);
    EXPECT_EQ(call->path_lists[0].texts.to_strings(), texts);
  }
}

// A message whose envelope itself breaks the policy is not a call at all.
TEST(HostileBridgeMessage, EnvelopeFaultsAreRefusedArgumentFaultsAnswered) {
  EXPECT_FALSE(
      parse_page_call("\xEF\xBB\xBF{\"key\":\"k\"," PAGE_LOAD "\"id\":1,\"kind\":\"invoke\",\"name\":\"x\",\"args\":{}}",
                      kRunKey)
          .ok());
  EXPECT_FALSE(
      parse_page_call(R"({"key":"k",)" PAGE_LOAD R"("id":1,"id":2,"kind":"invoke","name":"x","args":{}})", kRunKey).ok());
  EXPECT_FALSE(
      parse_page_call(R"({"key":"nope",)" PAGE_LOAD R"("id":1,"kind":"invoke","name":"x","args":{"a":1e400}})", kRunKey)
          .ok());
  auto faulty = parse_page_call(
      R"({"key":"k",)" PAGE_LOAD R"("id":3,"kind":"plugin","name":"dialog:message","args":{"a":-1e999}})", kRunKey);
  ASSERT_TRUE(faulty.ok());
  EXPECT_EQ(faulty->id, 3);
  EXPECT_EQ(faulty->args_error.value_or(""),
            "invalid args `a` for command `dialog:message`: number out of range at byte 118");
}

// A message id must fit a signed 64-bit integer: one beyond it is refused,
// never read as another call's id.
TEST(HostileBridgeMessage, MessageIdAtAndBeyondTheIntegerRange) {
  struct Case {
    const char* id;
    std::optional<int64_t> read;  // nothing: the message is refused
  };
  const Case cases[] = {
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"-9223372036854775809", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto call = parse_page_call(
        R"({"key":"k",)" PAGE_LOAD R"("id":)" + std::string(c.id) + R"(,"kind":"invoke","name":"x","args":{}})", kRunKey);
    ASSERT_EQ(call.ok(), c.read.has_value());
    if (c.read) {
      EXPECT_EQ(call->id, *c.read);
    }
  }
}

}  // namespace
