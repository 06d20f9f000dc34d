// The token storage against a real Secret Service: gnome-keyring on a
// private session bus, with a throw-away login keyring in a private home, so
// the test works in a fresh clone, as root, and never meets the user's own
// keyring. The test starts that bus and runs this executable inside it
// twice, as two processes: the first signs in (the token goes to the
// keyring), the second starts up like a restarted application and finds the
// sign-in again, then signs out. It is skipped only where the daemon cannot
// start or does not serve secret-tool.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "app/user_state.h"
#include "async_test.h"
#include "command_client.h"
#include "core/app_settings.h"
#include "fake_service.h"
#include "services/auth_service.h"
#include "services/credential_store.h"
#include "test_ca.h"

namespace {

constexpr int kCannotStart = 77;
// Set inside the private session: the phase to run ("sign-in" or "restart").
const char* kPhase = "TFB_SECRET_SESSION_PHASE";
// The application-data folder both phases share.
const char* kAppData = "TFB_SECRET_SESSION_APP_DATA";
const std::string kToken = "keyring-token-4d1";
const std::string kPassword = "keyring-password-9aa";

std::string self_path() {
  char buffer[4096];
  const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
}

bool on_path(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// Output and exit status of a shell command.
std::pair<std::string, int> run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
  const int status = ::pclose(pipe);
  return {output, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

std::string lookup(const std::string& user) {
  return run("secret-tool lookup service com.vornak.termforgebox username " + user).first;
}

// The private session: the daemon unlocks a new login keyring with the
// password on its standard input; secret-tool proves it serves; then both
// phases run as separate processes.
std::string session_command(const std::filesystem::path& home) {
  const std::string h = home.string();
  const std::string cannot = " || exit " + std::to_string(kCannotStart);
  const std::string phase = "\"$0\" --gtest_filter=SecretService.SignInSurvivesARestart";
  // The phases run their one test whatever shard of the suite this process is.
  return "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u GNOME_KEYRING_CONTROL -u GTEST_TOTAL_SHARDS "
         "-u GTEST_SHARD_INDEX -u GTEST_SHARD_STATUS_FILE HOME='" +
         h + "' XDG_DATA_HOME='" + h + "/share' XDG_CONFIG_HOME='" + h + "/config' XDG_RUNTIME_DIR='" + h +
         "/run' " + kAppData + "='" + h +
         "/app' timeout 180 dbus-run-session -- sh -c '"
         "printf throwaway-keyring-password | gnome-keyring-daemon --unlock --components=secrets >/dev/null" +
         cannot + "; printf x | secret-tool store --label=check service tfb-check username check" + cannot +
         "; secret-tool clear service tfb-check username check; " + kPhase + "=sign-in " + phase + " && " +
         kPhase + "=restart " + phase + "' '" + self_path() + "' 2>&1";
}

// First process: sign in through the command, against the fake service.
void sign_in_phase() {
  ASSERT_TRUE(run_on_workers(probe_keyring()));
  FakeService& service = shared_fake_service();
  FakeAccount account;
  account.password = kPassword;
  account.token = kToken;
  service.set_account(account);
  CapturedLog log;
  auto reply = call_command("login", {{"credentials", {{"email", account.email}, {"password", kPassword}}}});
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ((*reply.value)["success"], true);
  const auto out = log.out();
  EXPECT_NE(std::find(out.begin(), out.end(), "[DEBUG] Token saved to system keyring"), out.end());
  EXPECT_EQ(lookup("user_token"), kToken);
  // The probe's throw-away entry is gone again; the token file was not written.
  EXPECT_EQ(run("secret-tool lookup service com.vornak.termforgebox username test").second, 1);
  EXPECT_FALSE(std::filesystem::exists(app_settings().app_data_dir / "token.enc"));

  // A second save replaces the one entry.
  AuthService auth;
  ASSERT_TRUE(run_on_workers(save_token(auth, kToken + "-2")).ok());
  EXPECT_EQ(lookup("user_token"), kToken + "-2");
  ASSERT_TRUE(run_on_workers(save_token(auth, kToken)).ok());
  EXPECT_EQ(run("secret-tool search --all service com.vornak.termforgebox username user_token 2>/dev/null"
                " | grep -c '^secret = '")
                .first,
            "1\n");
  EXPECT_EQ(log.all().find(kPassword), std::string::npos);
  EXPECT_EQ(log.all().find(kToken), std::string::npos);
}

// Second process: the start-up restore finds the token in the keyring, the
// check uses it, and the sign-out removes it.
void restart_phase() {
  FakeService& service = shared_fake_service();
  CapturedLog log;
  run_on_workers(restore_session());
  const auto out = log.out();
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + std::min<std::size_t>(out.size(), 4)),
            (std::vector<std::string>{"[DEBUG] Initializing auth service...", "[DEBUG] Keyring available: true",
                                      "[DEBUG] Token loaded from system keyring",
                                      "[DEBUG] Token found during initialization"}));
  auto check = call_command("check_login");
  ASSERT_TRUE(check.ok()) << *check.error;
  EXPECT_EQ((*check.value)["logged_in"], true);
  EXPECT_EQ((*check.value)["balance"], 1000);
  EXPECT_EQ(service.server().requests_to(FakeService::kBalance).at(0).header("Authorization"), "Bearer " + kToken);

  auto out_reply = call_command("logout");
  ASSERT_TRUE(out_reply.ok()) << *out_reply.error;
  EXPECT_EQ(lookup("user_token"), "");
  EXPECT_EQ(secret_service_store()->read_secret("user_token").kind, CredentialOutcome::Kind::kNoEntry);
  EXPECT_EQ(secret_service_store()->delete_secret("user_token").kind, CredentialOutcome::Kind::kNoEntry);
  EXPECT_EQ(log.all().find(kToken), std::string::npos);
}

TEST(SecretService, SignInSurvivesARestart) {
  const char* phase = std::getenv(kPhase);
  if (!phase) {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon") || !on_path("secret-tool"))
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
    const auto home = make_unique_temp_folder("tfb-keyring");
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    auto [output, status] = run(session_command(home));
    std::filesystem::remove_all(home);
    if (status == kCannotStart) GTEST_SKIP() << "the Secret Service could not start here:\n" << output;
    EXPECT_EQ(status, 0) << output;
    return;
  }

  // Inside the private session: the real client, not the tests' in-memory store.
  set_credential_store(secret_service_store());
  const char* app_data = std::getenv(kAppData);
  ASSERT_NE(app_data, nullptr);
  app_settings().app_data_dir = app_data;
  if (std::string(phase) == "sign-in") {
    sign_in_phase();
  } else {
    restart_phase();
  }
}

}  // namespace
