#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>

#include "async_test.h"
#include "config/build_settings.h"
#include "fake_credential_store.h"
#include "services/auth_service.h"
#include "services/token_file.h"
#include "test_ca.h"

namespace {

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file form computed here, independently of the product code.
std::string xor_with_key(const std::string& bytes) {
  const std::string key = build_settings::kTokenFileKey;
  std::string out = bytes;
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ key[i % 38]);
  return out;
}

class TokenStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = make_unique_temp_folder("tfb-token");
    auth_.token_path = folder_ / "sub" / "token.enc";
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::vector<std::string> load() {
    CapturedLog log;
    run_on_workers(load_token(auth_));
    return log.out();
  }
  Result<void> save(const std::string& token) { return run_on_workers(save_token(auth_, token)); }
  Result<void> remove() { return run_on_workers(delete_token(auth_)); }
  std::string quoted() const { return quoted_path(*auth_.token_path); }

  // Shared: a restore that another test started may still use it after
  // this test ends.
  std::shared_ptr<FakeCredentialStore> store_ = std::make_shared<FakeCredentialStore>();
  ScopedCredentialStore store_in_place_{store_};
  std::filesystem::path folder_;
  AuthService auth_;
};

TEST_F(TokenStorageTest, FileBytesAreTheTokenXorTheKey) {
  ASSERT_EQ(std::string(build_settings::kTokenFileKey).size(), 38u);
  store_->set_failures({.write = true});  // the credential store refuses: the file is used
  const std::string token(40, 'T');
  CapturedLog log;
  ASSERT_TRUE(save(token).ok());
  EXPECT_EQ(log.out().back(), "[DEBUG] Token saved to file (encrypted): " + quoted());
  const std::string bytes = read_bytes(*auth_.token_path);
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(bytes, xor_with_key(token));
  EXPECT_EQ(bytes[38], static_cast<char>('T' ^ build_settings::kTokenFileKey[0]));
  EXPECT_EQ(bytes[39], static_cast<char>('T' ^ build_settings::kTokenFileKey[1]));
  EXPECT_EQ(auth_.token, token);

  struct stat file_info {}, folder_info {};
  ASSERT_EQ(::stat(auth_.token_path->c_str(), &file_info), 0);
  ASSERT_EQ(::stat(auth_.token_path->parent_path().c_str(), &folder_info), 0);
  EXPECT_EQ(file_info.st_mode & 0777, 0600u);
  EXPECT_EQ(folder_info.st_mode & 0777, 0700u);
}

// A folder left open to its group or to others, in any one bit, is narrowed
// before the token goes into it.
TEST_F(TokenStorageTest, AnOpenFolderIsNarrowedFirst) {
  store_->set_failures({.write = true});
  const auto folder = auth_.token_path->parent_path();
  for (mode_t mode : {0701, 0705, 0710, 0750, 0755, 0777}) {
    SCOPED_TRACE(mode);
    std::filesystem::remove_all(folder);
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    ASSERT_TRUE(save("narrowed").ok());
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
  }
}

TEST_F(TokenStorageTest, FileLoadsAsLatin1Characters) {
  store_->set_failures({.write = true});
  std::filesystem::create_directories(auth_.token_path->parent_path());
  struct Case {
    std::string plain;  // the bytes after unscrambling
    std::string token;
  };
  const Case cases[] = {
      {"", ""},
      {"abc.DEF-123_xyz", "abc.DEF-123_xyz"},
      {"a\xE9z", "a\xC3\xA9z"},  // 0xE9 becomes U+00E9: two bytes, so the length grows
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::ofstream(*auth_.token_path, std::ios::binary) << xor_with_key(c.plain);
    auth_.token.reset();
    auto lines = load();
    EXPECT_EQ(auth_.token, c.token);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "[DEBUG] Initializing auth service...", "[DEBUG] Keyring available: false",
                         "[DEBUG] Looking for token at: " + quoted(),
                         "[DEBUG] Token loaded from file (decrypted), length: " + std::to_string(c.token.size()),
                         "[DEBUG] Token found during initialization"}));
  }
}

TEST_F(TokenStorageTest, KeyringComesFirstAndLeavesTheFileAlone) {
  std::filesystem::create_directories(auth_.token_path->parent_path());
  std::ofstream(*auth_.token_path, std::ios::binary) << xor_with_key("old-file-token");
  CapturedLog log;
  ASSERT_TRUE(save("new-token").ok());
  EXPECT_EQ(log.out(), std::vector<std::string>{"[DEBUG] Token saved to system keyring"});
  EXPECT_EQ(store_->secret("user_token"), "new-token");
  // The availability check writes nothing: one write, the token's.
  EXPECT_FALSE(store_->secret("test").has_value());
  EXPECT_EQ(store_->writes(), 1);
  EXPECT_EQ(read_bytes(*auth_.token_path), xor_with_key("old-file-token"));

  auth_.token.reset();
  EXPECT_EQ(load(), (std::vector<std::string>{"[DEBUG] Initializing auth service...", "[DEBUG] Keyring available: true",
                                              "[DEBUG] Token loaded from system keyring",
                                              "[DEBUG] Token found during initialization"}));
  EXPECT_EQ(auth_.token, "new-token");

  // A restart where the credential store cannot be used finds the old file.
  store_->set_failures({.write = true});
  auth_ = AuthService{};
  auth_.token_path = folder_ / "sub" / "token.enc";
  load();
  EXPECT_EQ(auth_.token, "old-file-token");
}

TEST_F(TokenStorageTest, FallbackBranches) {
  struct Case {
    const char* name;
    FakeCredentialStore::Failures failures;
    std::vector<std::string> save_lines;
  };
  const Case cases[] = {
      {"store unusable", {.write = true}, {"[DEBUG] Token saved to file (encrypted): "}},
      {"entry fails",
       {.open_token = true},
       {"[WARN] Failed to create keyring entry: fake open failure, falling back to file",
        "[DEBUG] Token saved to file (encrypted): "}},
      {"write fails",
       {.write_token = true},
       {"[WARN] Failed to save to keyring: fake write failure, falling back to file",
        "[DEBUG] Token saved to file (encrypted): "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(auth_.token_path->parent_path());
    store_->set_failures(c.failures);
    CapturedLog log;
    ASSERT_TRUE(save("fallback-token-5d2").ok());
    auto lines = c.save_lines;
    lines.back() += quoted();
    EXPECT_EQ(log.out(), lines);
    EXPECT_EQ(read_bytes(*auth_.token_path), xor_with_key("fallback-token-5d2"));
  }

  // Loading: a read failure tries the file; a missing entry does so silently.
  store_->set_failures({.read = true});
  auto lines = load();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[2], "[WARN] Failed to read from keyring: fake read failure, trying file");
  EXPECT_EQ(auth_.token, "fallback-token-5d2");
  store_->set_failures({});
  auth_.token.reset();
  lines = load();
  EXPECT_EQ(lines[2], "[DEBUG] Looking for token at: " + quoted());
  EXPECT_EQ(auth_.token, "fallback-token-5d2");
  store_->set_failures({.open_token = true});
  lines = load();
  EXPECT_EQ(lines[2], "[WARN] Failed to create keyring entry: fake open failure, trying file");
}

TEST_F(TokenStorageTest, MissingUnreadableAndUnwritableFiles) {
  store_->set_failures({.write = true});
  EXPECT_EQ(load(), (std::vector<std::string>{"[DEBUG] Initializing auth service...", "[DEBUG] Keyring available: false",
                                              "[DEBUG] Looking for token at: " + quoted(),
                                              "[DEBUG] Token file not found", "[DEBUG] No stored token found"}));
  EXPECT_FALSE(auth_.token.has_value());

  // A folder where the file should be cannot be read as one.
  std::filesystem::create_directories(*auth_.token_path);
  auto lines = load();
  EXPECT_EQ(lines.back(), "[DEBUG] Error loading token: Failed to read token: Is a directory (os error 21)");
  EXPECT_FALSE(auth_.token.has_value());
  // ... nor deleted: the sign-out fails with the system's text and keeps the token.
  auth_.token = "kept";
  auto removed = remove();
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error(), "Is a directory (os error 21)");
  EXPECT_EQ(auth_.token, "kept");

  // A parent that is a file cannot become a folder.
  std::ofstream(folder_ / "plain") << "x";
  auth_.token_path = folder_ / "plain" / "token.enc";
  auth_.token = "previous";
  auto saved = save("new");
  ASSERT_FALSE(saved.ok());
  EXPECT_TRUE(saved.error().starts_with("Failed to create directory: ")) << saved.error();
  EXPECT_EQ(auth_.token, "previous");
}

// write_token_file's answer in a child process whose files may not grow
// (ulimit -f 0), with SIGXFSZ ignored so that the write fails with EFBIG.
std::string write_without_file_space(const std::filesystem::path& path, const std::string& token) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 0;
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto written = write_token_file(path, token);
    const std::string answer = written.ok() ? "ok" : written.error();
    [[maybe_unused]] auto sent = ::write(pipe_ends[1], answer.data(), answer.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string answer;
  char buffer[256];
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) answer.append(buffer, n);
  ::close(pipe_ends[0]);
  ::waitpid(child, nullptr, 0);
  return answer;
}

TEST_F(TokenStorageTest, FileFailuresSayWhetherTheFileCouldNotBeMadeOrNotWritten) {
  store_->set_failures({.write = true});
  auth_.token = "previous";
  const auto folder = auth_.token_path->parent_path();

  // A folder where the file should be: the file cannot be made.
  std::filesystem::create_directories(*auth_.token_path);
  auto saved = save("new");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Failed to create file: Is a directory (os error 21)");
  std::filesystem::remove(*auth_.token_path);

  // A name with no room left for the temporary file's suffix.
  auth_.token_path = folder / std::string(250, 'n');
  saved = save("new");
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Failed to create file: File name too long (os error 36)");
  EXPECT_EQ(auth_.token, "previous");

  // The file is made but its bytes cannot be written.
  const auto path = folder / "token.enc";
  EXPECT_EQ(write_without_file_space(path, "tok"), "Failed to write token: File too large (os error 27)");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(folder)) << "the temporary file is left behind";
}

TEST_F(TokenStorageTest, DeleteRemovesBothAndToleratesAbsence) {
  ASSERT_TRUE(save("fallback-token-5d2").ok());
  std::ofstream(*auth_.token_path, std::ios::binary) << xor_with_key("file");
  CapturedLog log;
  ASSERT_TRUE(remove().ok());
  EXPECT_EQ(log.out(), std::vector<std::string>{"[DEBUG] Token deleted from keyring"});
  EXPECT_FALSE(store_->secret("user_token").has_value());
  EXPECT_FALSE(std::filesystem::exists(*auth_.token_path));
  EXPECT_FALSE(auth_.token.has_value());
  ASSERT_TRUE(remove().ok());  // nothing left: still fine, no line

  // A failing credential deletion warns and goes on; an unusable store is skipped.
  store_->put("user_token", "x");
  store_->set_failures({.remove = true});
  CapturedLog second;
  ASSERT_TRUE(remove().ok());
  EXPECT_EQ(second.out(), std::vector<std::string>{"[WARN] Failed to delete from keyring: fake delete failure"});
  auth_.keyring_available = false;
  store_->set_failures({});
  ASSERT_TRUE(remove().ok());
  EXPECT_EQ(store_->secret("user_token"), "x");
}

// Where a store's probe waits until the test lets it go; apart from the
// store, so that the test can let it go whatever became of the store.
class ProbeGate {
 public:
  void enter_and_wait() {
    std::unique_lock lock(mutex_);
    entered_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
  }
  // False when no probe came within a bound that only a fault breaks.
  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return entered_; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

class HeldStore : public FakeCredentialStore {
 public:
  explicit HeldStore(std::shared_ptr<ProbeGate> gate) : gate_(std::move(gate)) {}
  Result<void> check_usable() override {
    gate_->enter_and_wait();
    return FakeCredentialStore::check_usable();
  }

 private:
  std::shared_ptr<ProbeGate> gate_;
};

// A store replaced, and let go by everyone else, while a load is inside it
// stays alive until the load is done, and the load ends with the store it
// began with.
TEST_F(TokenStorageTest, AStoreReplacedDuringALoadLivesUntilTheLoadIsDone) {
  auto gate = std::make_shared<ProbeGate>();
  auto held = std::make_shared<HeldStore>(gate);
  held->put("user_token", "held-token-7f1");
  std::weak_ptr<HeldStore> watch = held;
  std::future<void> loaded;
  {
    ScopedCredentialStore in_place(std::move(held));
    loaded = asio::co_spawn(worker_pool(), load_token(auth_), asio::use_future);
    ASSERT_TRUE(gate->wait_entered());
  }
  store_->put("user_token", "other-store-token");  // the store in place now
  EXPECT_FALSE(watch.expired());
  gate->release();
  ASSERT_EQ(loaded.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  loaded.get();
  EXPECT_EQ(auth_.token, "held-token-7f1");
  EXPECT_TRUE(watch.expired());  // let go once the load is done
}

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(std::vector<std::pair<const char*, const char*>> values) {
    for (const char* name : {"APPDATA", "USERPROFILE", "HOME"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name, value, 1);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(TokenFilePath, EnvironmentTable) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {{{"APPDATA", "/a"}, {"USERPROFILE", "/u"}, {"HOME", "/h"}}, "/a/vornak/token.enc"},
      {{{"APPDATA", ""}, {"HOME", "/h"}}, "vornak/token.enc"},
      {{{"USERPROFILE", "/users/a"}, {"HOME", "/h"}}, "/users/a/AppData/Roaming/vornak/token.enc"},
      {{{"HOME", "/home/a"}}, "/home/a/.vornak/token.enc"},
      {{{"APPDATA", "/bad\xFF"}, {"HOME", "/h"}}, "/h/.vornak/token.enc"},  // not UTF-8: not present
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    ScopedEnvironment env(c.env);
    AuthService auth;  // no application handle yet
    auto path = token_file_path(auth);
    if (c.path) {
      ASSERT_TRUE(path.has_value()) << *c.path;
      EXPECT_EQ(path->string(), *c.path);
    } else {
      EXPECT_FALSE(path.has_value());
    }
  }
  {
    ScopedEnvironment env({});
    AuthService auth;
    auto store = std::make_shared<FakeCredentialStore>();
    store->set_failures({.write = true});
    ScopedCredentialStore in_place(store);
    auto saved = run_on_workers(save_token(auth, "t"));
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(saved.error(), "Failed to get token path");
    EXPECT_FALSE(auth.token.has_value());
    CapturedLog log;
    run_on_workers(load_token(auth));  // sets the handle: the application-data folder applies now
    EXPECT_EQ(token_file_path(auth)->filename(), "token.enc");
  }
  AuthService with_override;
  with_override.token_path = "/x/y.enc";
  EXPECT_EQ(token_file_path(with_override)->string(), "/x/y.enc");
}

}  // namespace
