// The program's start-up (start_app, as main() runs it) against a real
// gnome-keyring on the test's private session bus, in a state that makes a
// careless client prompt: TFB_KEYRING_STATE is "no-default" (the service
// runs but has no default collection, as on a fresh account) or "locked"
// (the login keyring holds a token but is locked). A token file and a stored
// sign-in wait in the application-data folder. The start-up must show no
// prompt window, check_login must find the stored sign-in (so the restore
// did not wait on a prompt), and a sign-in must still store its token.
// Run by run_shell_tests.sh, which puts the keyring in that state.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/user_state.h"
#include "async_test.h"
#include "core/app_paths.h"
#include "fake_service.h"
#include "page_script.h"
#include "services/token_file.h"
#include "shell/main_window.h"
#include "shell/shell_app.h"
#include "utils/json.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kWaitMs = 90000;
const char* const kTitle = "Vornak Termforgebox";
const std::string kFileToken = "file-token-5c2";
const std::string kSignInToken = "sign-in-token-0b9";
const std::string kPassword = "keyring startup pass";

std::string state() {
  const char* value = std::getenv("TFB_KEYRING_STATE");
  return value ? value : "";
}

CapturedLog* g_startup_log = nullptr;

bool spin_until(const std::function<bool()>& done, int milliseconds = kWaitMs) {
  return shell_test::spin_until(done, milliseconds);
}

WebKitWebView* page_view() { return shell_test::main_page_view(); }

// Runs `body` as the body of an async function in the page; its JSON result.
json run_js(const std::string& body) { return shell_test::run_js(page_view(), body, {}, kWaitMs); }

// Starts a page call and leaves its settled outcome in window.settled[name].
void start_call(const std::string& name, const std::string& expression) {
  run_js("window.settled = window.settled || {}; (" + expression + ").then(ok => settled['" + name +
         "'] = {ok}, err => settled['" + name + "'] = {err: String(err)}); return null;");
}

json settled(const std::string& name) {
  return run_js("return (window.settled || {})['" + name + "'] || null;");
}

// The titles of the shown top-level windows of the display, from any process.
std::vector<std::string> shown_windows() {
  std::vector<std::string> titles;
  FILE* pipe = ::popen(X_WINDOW_TOOL " list", "r");
  if (!pipe) return titles;
  char line[512];
  while (std::fgets(line, sizeof line, pipe)) {
    std::string title(line);
    if (!title.empty() && title.back() == '\n') title.pop_back();
    titles.push_back(title);
  }
  ::pclose(pipe);
  return titles;
}

std::vector<std::string> foreign_windows() {
  auto titles = shown_windows();
  titles.erase(std::remove(titles.begin(), titles.end(), kTitle), titles.end());
  return titles;
}

bool logged(const std::string& line) {
  const auto out = g_startup_log->out();
  return std::find(out.begin(), out.end(), line) != out.end();
}

TEST(KeyringStartUp, NoPromptAndCheckLoginFindsTheStoredSignIn) {
  ASSERT_TRUE(
      spin_until([] { return page_view() && run_js("return typeof window.__SHELL__;") == "object"; }));
  start_call("check", "__SHELL__.core.invoke('check_login')");
  json check;
  ASSERT_TRUE(spin_until([&] { return !(check = settled("check")).is_null(); }));
  // Logged in only if the restore had read the token file and the stored
  // state before check_login's wait ran out.
  ASSERT_TRUE(check.contains("ok")) << check;
  EXPECT_EQ(check["ok"]["logged_in"], true) << check;
  EXPECT_EQ(check["ok"]["balance"], 1000) << check;
  auto balance = shared_fake_service().server().requests_to(FakeService::kBalance);
  ASSERT_FALSE(balance.empty());
  EXPECT_EQ(balance.back().header("Authorization"), "Bearer " + kFileToken);

  EXPECT_TRUE(
      logged("[DEBUG] Token loaded from file (decrypted), length: " + std::to_string(kFileToken.size())));
  if (state() == "no-default") {
    EXPECT_TRUE(logged("[DEBUG] Keyring available: false"));
  } else {
    // The keyring counts as usable, but its locked entry is not read (the
    // service does not even list it while locked).
    EXPECT_TRUE(logged("[DEBUG] Keyring available: true"));
    EXPECT_FALSE(logged("[DEBUG] Token loaded from system keyring"));
  }
  // The restore is over and every keyring call of the start-up was made: a
  // prompt they had brought up would be showing now.
  EXPECT_EQ(foreign_windows(), std::vector<std::string>{});
  EXPECT_EQ(shown_windows(), std::vector<std::string>{kTitle});
}

TEST(KeyringStartUp, SignInStillStoresTheToken) {
  FakeAccount account = shared_fake_service().account();
  account.token = kSignInToken;
  shared_fake_service().set_account(account);
  start_call("login", "__SHELL__.core.invoke('login', {credentials: {email: '" + account.email +
                          "', password: '" + kPassword + "'}})");
  if (state() == "locked") {
    // Writing into the locked keyring asks to unlock it: the one prompt, at
    // the sign-in. Dismissed, the token goes to the file instead.
    std::vector<std::string> prompts;
    ASSERT_TRUE(spin_until([&] { return !(prompts = foreign_windows()).empty(); }));
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(settled("login"), nullptr);  // the sign-in waits for the answer
    const std::string close = std::string(X_WINDOW_TOOL " close '") + prompts[0] + "'";
    ASSERT_EQ(std::system(close.c_str()), 0);
  }
  json login;
  ASSERT_TRUE(spin_until([&] { return !(login = settled("login")).is_null(); }));
  ASSERT_TRUE(login.contains("ok")) << login;
  EXPECT_EQ(login["ok"]["success"], true);
  const fs::path file = app_data_dir() / "token.enc";
  EXPECT_TRUE(logged("[DEBUG] Token saved to file (encrypted): " + quoted_path(file)));
  TokenFileRead read = read_token_file(file);
  EXPECT_EQ(read.kind, TokenFileRead::Kind::kFound);
  EXPECT_EQ(read.text, kSignInToken);
  EXPECT_TRUE(spin_until([] { return foreign_windows().empty(); }));
  EXPECT_EQ(g_startup_log->all().find(kSignInToken), std::string::npos);
}

// The stored sign-in of an earlier run: the token file and the store file.
void seed_application_data() {
  const fs::path folder = app_data_dir();
  if (auto written = write_token_file(folder / "token.enc", kFileToken); !written)
    throw std::runtime_error(written.error());
  UserState stored;
  stored.user_id = "42";
  stored.email = "user@example.com";
  std::ofstream(folder / "user_state.json") << json{{"user_state", user_state_to_text(stored)}}.dump(2);
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (state() != "no-default" && state() != "locked") {
    std::fprintf(stderr, "TFB_KEYRING_STATE must be no-default or locked\n");
    return 2;
  }
  try {
    seed_application_data();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  FakeService& service = shared_fake_service();
  FakeAccount account;
  account.password = kPassword;
  account.token = kFileToken;
  service.set_account(account);
  static CapturedLog log;
  g_startup_log = &log;

  shell_test::run_tests_in_program();
}
