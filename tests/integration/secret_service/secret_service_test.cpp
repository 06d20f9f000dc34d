// The token storage against a real Secret Service: gnome-keyring on a
// private session bus. The test starts that bus and re-runs itself inside
// it; it is skipped only where the daemon cannot start.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "async_test.h"
#include "services/auth_service.h"
#include "services/credential_store.h"
#include "test_ca.h"

namespace {

constexpr int kCannotStart = 77;
const char* kInside = "TFB_INSIDE_SECRET_SESSION";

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

std::string lookup_token() {
  return run("secret-tool lookup service com.vornak.termforgebox username user_token").first;
}

TEST(SecretService, SaveLoadAndDeleteGoThroughTheService) {
  if (!std::getenv(kInside)) {
    if (!on_path("dbus-run-session") || !on_path("gnome-keyring-daemon") || !on_path("secret-tool"))
      GTEST_SKIP() << "dbus-run-session, gnome-keyring-daemon or secret-tool is not installed";
    const auto home = make_unique_temp_folder("tfb-keyring");
    std::filesystem::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    const std::string command =
        "env -u DISPLAY -u DBUS_SESSION_BUS_ADDRESS HOME='" + home.string() + "' XDG_DATA_HOME='" + home.string() +
        "/share' XDG_RUNTIME_DIR='" + home.string() + "/run' " + kInside +
        "=1 dbus-run-session -- sh -c 'printf secret | gnome-keyring-daemon --unlock --components=secrets "
        ">/dev/null 2>&1; exec \"$0\" --gtest_filter=SecretService.SaveLoadAndDeleteGoThroughTheService' '" +
        self_path() + "' 2>&1";
    auto [output, status] = run(command);
    std::filesystem::remove_all(home);
    if (status == kCannotStart) GTEST_SKIP() << "the Secret Service could not start here:\n" << output;
    EXPECT_EQ(status, 0) << output;
    return;
  }

  // Inside the private session.
  if (!run_on_workers(probe_keyring())) {
    std::fprintf(stderr, "gnome-keyring did not answer on the private bus\n");
    std::exit(kCannotStart);
  }
  const auto folder = make_unique_temp_folder("tfb-keyring-file");
  AuthService auth;
  auth.token_path = folder / "token.enc";
  const std::string token = "keyring-token-" + std::to_string(::getpid());
  {
    CapturedLog log;
    ASSERT_TRUE(run_on_workers(save_token(auth, token)).ok());
    EXPECT_EQ(log.out(), std::vector<std::string>{"[DEBUG] Token saved to system keyring"});
  }
  EXPECT_EQ(lookup_token(), token);
  EXPECT_FALSE(std::filesystem::exists(*auth.token_path));
  // The probe's throw-away entry is gone again.
  EXPECT_EQ(run("secret-tool lookup service com.vornak.termforgebox username test").second, 1);

  AuthService restarted;
  restarted.token_path = auth.token_path;
  {
    CapturedLog log;
    run_on_workers(load_token(restarted));
    EXPECT_EQ(log.out(), (std::vector<std::string>{"[DEBUG] Initializing auth service...",
                                                   "[DEBUG] Keyring available: true",
                                                   "[DEBUG] Token loaded from system keyring",
                                                   "[DEBUG] Token found during initialization"}));
  }
  EXPECT_EQ(restarted.token, token);

  {
    CapturedLog log;
    ASSERT_TRUE(run_on_workers(delete_token(restarted)).ok());
    EXPECT_EQ(log.out(), std::vector<std::string>{"[DEBUG] Token deleted from keyring"});
  }
  EXPECT_EQ(lookup_token(), "");
  EXPECT_EQ(secret_service_store().read_secret("user_token").kind, CredentialOutcome::Kind::kNoEntry);
  EXPECT_EQ(secret_service_store().delete_secret("user_token").kind, CredentialOutcome::Kind::kNoEntry);
  std::filesystem::remove_all(folder);
}

}  // namespace
