/*
 * Covers the conversion between UserState and its JSON text, and the user_state.json store that
 * keeps this text between runs. The text tests need no fixture, while UserStateStoreTest redirects
 * the data folder and resets the shared USER_STATE before each test. Coroutines are driven through
 * run_on_workers, and CapturedLog gathers the lines that the tests compare. The state text is
 * stored as a string value inside the outer JSON object, so it is encoded twice on disk and must
 * be decoded twice on restore.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/user_state.h"
#include "app/user_state_store.h"
#include "async_test.h"
#include "core/app_settings.h"
#include "core/state_objects.h"
#include "fake_credential_store.h"

namespace {

namespace fs = std::filesystem;

// Compared as one exact string, so both the key order and the explicit nulls are fixed. A default
// state saved to the store must produce the same text.
constexpr const char* kAllNull =
    R"({"user_id":null,"email":null,"balance":null,"is_overdue":null,"getuncountedfee":null,)"
    R"("serverlessurl":null,"single_client_maximum_concurrent_quantity":null,"selectpagesize":null,)"
    R"("enorcn":null,"gettyornormal":null,"keywordsorprompt":null,"workingDirectory":null})";

// Every field is set, so one dropped by the writer or the reader breaks the round trip. The false
// and 0 values also show that such values are kept apart from null.
UserState full_state() {
  UserState s;
  s.user_id = "42";
  s.email = "a@b.c";
  // This is 2^53 + 1, the first positive integer a double cannot hold. A detour through floating
  // point would turn it into 9007199254740992.
  s.balance = 9007199254740993LL;
  s.is_overdue = false;
  s.getuncountedfee = -3;
  s.serverlessurl = "https://k.example/";
  s.single_client_maximum_concurrent_quantity = 5;
  s.selectpagesize = 50;
  s.enorcn = 1;
  s.gettyornormal = 0;
  s.keywordsorprompt = 1;
  s.workingDirectory = "/home/u/Pictures/ü";
  return s;
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps the bytes as they are on disk for exact comparison. A file that cannot be
  // opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Points the application-data folder at a fresh temporary folder.
class UserStateStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("user-state-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // The name holds only the process id and the test name, so an earlier run with the same id
    // could have left a folder here.
    fs::remove_all(dir_);
    app_settings().app_data_dir = dir_;
    // USER_STATE outlives a single test, so values set by the previous one would otherwise leak
    // into this one.
    run_on_workers([]() -> awaitable<void> { co_await clear_user_state(); }());
  }
  void TearDown() override {
    app_settings().app_data_dir.clear();
    fs::remove_all(dir_);
  }
  void set_state(UserState state) {
    // The guard returned by lock() is a temporary that lives to the end of the full expression, so
    // the assignment happens while the lock is held.
    run_on_workers([&]() -> awaitable<void> { *(co_await USER_STATE.lock()) = state; }());
  }
  UserState get_state() {
    // The state is copied out before the guard is destroyed, so the caller gets a snapshot that
    // needs no lock.
    return run_on_workers([]() -> awaitable<UserState> { co_return *(co_await USER_STATE.lock()); }());
  }
  fs::path dir_;
  // A first run: nothing in the credential store.
  ScopedCredentialStore store_{std::make_shared<FakeCredentialStore>()};
};

TEST(UserStateText, FreshStateIsTwelveNullsInDeclaredOrder) {
  EXPECT_EQ(user_state_to_text(UserState{}), kAllNull);
}

TEST(UserStateText, FullStateRoundTrips) {
  const std::string text = user_state_to_text(full_state());
  EXPECT_EQ(text,
            R"({"user_id":"42","email":"a@b.c","balance":9007199254740993,"is_overdue":false,)"
            R"("getuncountedfee":-3,"serverlessurl":"https://k.example/",)"
            R"("single_client_maximum_concurrent_quantity":5,"selectpagesize":50,"enorcn":1,)"
            R"("gettyornormal":0,"keywordsorprompt":1,"workingDirectory":"/home/u/Pictures/ü"})");
  auto back = user_state_from_text(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back.value(), full_state());
}

TEST(UserStateText, StrictReading) {
  struct Case {
    const char* text;
    bool ok;
  };
  // The number cases sit at the type limits: 9223372036854775808 is one above the 64-bit maximum
  // and 2147483648 one above the 32-bit maximum, while -2147483648 is the 32-bit minimum and still
  // fits. Unknown keys are skipped, but a repeated known key or text after the value is refused.
  // An array is read by position in the declared field order and must have exactly twelve items.
  const Case cases[] = {
      {R"({})", true},
      {R"({"user_id":"1","later_version_key":[1,2]})", true},
      {R"({"user_id":"1","email":null})", true},
      {R"({"balance":12})", true},
      {R"({"balance":12.5})", false},
      {R"({"balance":"12"})", false},
      {R"({"balance":9223372036854775808})", false},
      {R"({"selectpagesize":2147483648})", false},
      {R"({"selectpagesize":-2147483648})", true},
      {R"({"is_overdue":1})", false},
      {R"({"is_overdue":true})", true},
      {R"({"user_id":42})", false},
      {R"({"user_id":"1","user_id":"2"})", false},
      {R"({"user_id":"1"} x)", false},
      {R"({"user_id":"1"}{})", false},
      {R"(["1","e",1,true,2,"u",3,4,5,6,7,"w"])", true},
      {R"(["1","e",1,true,2,"u",3,4,5,6,7])", false},
      {R"(["1","e",1,true,2,"u",3,4,5,6,7,"w",8])", false},
      {R"("text")", false},
      {R"(null)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(user_state_from_text(c.text).ok(), c.ok) << c.text;

  // Keys that are missing from the object leave their fields empty instead of causing an error.
  auto partial = user_state_from_text(R"({"user_id":"7","selectpagesize":20})");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->user_id, "7");
  EXPECT_EQ(partial->selectpagesize, 20);
  EXPECT_FALSE(partial->workingDirectory.has_value());
}

TEST_F(UserStateStoreTest, SaveWritesTheStoreFileAsExpected) {
  set_state(full_state());
  CapturedLog log;
  auto saved = run_on_workers(save_user_state());
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string file = read_file(dir_ / "user_state.json");
  const std::string inner = user_state_to_text(full_state());
  // dump() on the inner text adds the second level of quoting and escaping. The layout uses two
  // spaces of indentation and no final newline.
  EXPECT_EQ(file, "{\n  \"user_state\": " + json(inner).dump() + "\n}");
  EXPECT_EQ(log.out(), std::vector<std::string>{"[DEBUG] Saved user state to store"});
  // SetUp removed the folder and this test does not create it, so it is made along the way, with
  // access for the owner alone (0700).
  EXPECT_EQ(fs::status(dir_).permissions() & fs::perms::all, fs::perms::owner_all);

  // Saving twice writes the whole store again.
  set_state(UserState{});
  ASSERT_TRUE(run_on_workers(save_user_state()).ok());
  EXPECT_EQ(read_file(dir_ / "user_state.json"),
            "{\n  \"user_state\": " + json(std::string(kAllNull)).dump() + "\n}");
}

TEST_F(UserStateStoreTest, StoreIsReadOncePerRun) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "user_state.json") << R"({"k": 1})";
  auto first = open_user_state_store();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first.value()->get("k"), json(1));
  // Changing the file behind the open store must have no effect: the second open returns the same
  // object, which still holds 1 rather than 2.
  std::ofstream(dir_ / "user_state.json") << R"({"k": 2})";
  auto second = open_user_state_store();
  EXPECT_EQ(second.value(), first.value());
  EXPECT_EQ(second.value()->get("k"), json(1));
}

TEST_F(UserStateStoreTest, UnreadableOrNonObjectFileIsAnEmptyStore) {
  fs::create_directories(dir_);
  // The array is cut off and does not parse. Opening still succeeds with no keys, and the next
  // save replaces the broken content with an empty object.
  std::ofstream(dir_ / "user_state.json") << "[1,2";
  auto store = open_user_state_store();
  ASSERT_TRUE(store.ok());
  EXPECT_FALSE(store.value()->get("user_state").has_value());
  ASSERT_TRUE(store.value()->save().ok());
  EXPECT_EQ(read_file(dir_ / "user_state.json"), "{}");
}

TEST_F(UserStateStoreTest, RestoreReplacesTheStateFromTheStore) {
  fs::create_directories(dir_);
  json stored = {{"user_state", user_state_to_text(full_state())}};
  std::ofstream(dir_ / "user_state.json") << stored.dump(2);
  CapturedLog log;
  run_on_workers(restore_session());
  EXPECT_EQ(get_state(), full_state());
  // The token load comes first (a first run: no token anywhere).
  const std::string token_file = "\"" + (dir_ / "token.enc").string() + "\"";
  EXPECT_EQ(log.out(), (std::vector<std::string>{"[DEBUG] Initializing auth service...", "[DEBUG] Keyring available: true",
                                                 "[DEBUG] Looking for token at: " + token_file,
                                                 "[DEBUG] Token file not found", "[DEBUG] No stored token found",
                                                 "[DEBUG] Restored user state from store"}));
}

TEST_F(UserStateStoreTest, RestoreIgnoresWhatIsNotAStoredState) {
  // The second store is valid JSON on the outside, but its inner text is refused because balance
  // has a fraction. The third has no user_state key at all.
  const char* stores[] = {
      R"({"user_state": {"user_id": "1"}})",  // an object, not a string
      R"({"user_state": "{\"balance\":12.5}"})",
      R"({"other": 1})",
  };
  fs::create_directories(dir_);
  for (const char* content : stores) {
    // Each content needs a fresh run's store: use a sub-folder per case.
    app_settings().app_data_dir = dir_ / std::to_string(std::hash<std::string>{}(content));
    fs::create_directories(app_settings().app_data_dir);
    std::ofstream(app_settings().app_data_dir / "user_state.json") << content;
    CapturedLog log;
    run_on_workers(restore_session());
    // No pass of the loop sets a state, so the cleared one from SetUp must still be there.
    EXPECT_EQ(get_state(), UserState{}) << content;
    const auto lines = log.out();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "[DEBUG] Restored user state from store"), 0) << content;
  }
}

TEST_F(UserStateStoreTest, ClearEmptiesMemoryButNotTheFile) {
  set_state(full_state());
  ASSERT_TRUE(run_on_workers(save_user_state()).ok());
  const std::string before = read_file(dir_ / "user_state.json");
  CapturedLog log;
  run_on_workers(clear_user_state());
  EXPECT_EQ(get_state(), UserState{});
  // The file keeps the old state byte for byte, so a restore in a later run would still find it.
  EXPECT_EQ(read_file(dir_ / "user_state.json"), before);
  EXPECT_EQ(log.out(), std::vector<std::string>{"[APP] User state cleared"});
}

}  // namespace
