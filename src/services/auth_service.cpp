#include "services/auth_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "app/state_objects.h"
#include "runtime/log.h"
#include "services/credential_store.h"
#include "services/token_file.h"
#include "utils/os_error.h"

StateObject<AuthService> AUTH_SERVICE{
    []() -> Result<std::unique_ptr<AuthService>> { return std::make_unique<AuthService>(); }};

namespace {

constexpr const char* kTokenUser = "user_token";
constexpr const char* kProbeUser = "test";

std::string bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

awaitable<bool> probe_keyring() {
  co_return co_await run_blocking([] {
    CredentialStore& store = credential_store();
    if (!store.open_entry(kProbeUser)) return false;
    if (!store.write_secret(kProbeUser, "test")) return false;
    (void)store.delete_secret(kProbeUser);  // a leftover probe entry is harmless
    return true;
  });
}

std::optional<std::filesystem::path> token_file_path(const AuthService& auth) {
  return token_file_location(auth.token_path, auth.app_handle);
}

awaitable<Result<void>> save_token(AuthService& auth, std::string token) {
  if (auth.keyring_available && co_await probe_keyring()) {
    auto entry = co_await run_blocking([] { return credential_store().open_entry(kTokenUser); });
    if (!entry) {
      log_out("[WARN] Failed to create keyring entry: " + entry.error() + ", falling back to file");
    } else {
      auto written = co_await run_blocking([&token] { return credential_store().write_secret(kTokenUser, token); });
      if (written) {
        auth.token = std::move(token);
        log_out("[DEBUG] Token saved to system keyring");
        co_return Result<void>{};
      }
      log_out("[WARN] Failed to save to keyring: " + written.error() + ", falling back to file");
    }
  }
  auto path = token_file_path(auth);
  if (!path) co_return fail("Failed to get token path");
  if (auto written = write_token_file(*path, token); !written) co_return written;
  auth.token = std::move(token);
  log_out("[DEBUG] Token saved to file (encrypted): " + quoted_path(*path));
  co_return Result<void>{};
}

awaitable<void> load_token(AuthService& auth) {
  auth.app_handle = true;
  log_out("[DEBUG] Initializing auth service...");
  auth.keyring_available = co_await probe_keyring();
  log_out("[DEBUG] Keyring available: " + bool_text(auth.keyring_available));

  std::optional<std::string> found;
  if (auth.keyring_available) {
    auto entry = co_await run_blocking([] { return credential_store().open_entry(kTokenUser); });
    if (!entry) {
      log_out("[WARN] Failed to create keyring entry: " + entry.error() + ", trying file");
    } else {
      auto read = co_await run_blocking([] { return credential_store().read_secret(kTokenUser); });
      if (read.kind == CredentialOutcome::Kind::kDone) {
        log_out("[DEBUG] Token loaded from system keyring");
        found = std::move(read.text);
      } else if (read.kind == CredentialOutcome::Kind::kFailed) {
        log_out("[WARN] Failed to read from keyring: " + read.text + ", trying file");
      }
    }
  }
  if (!found) {
    auto path = token_file_path(auth);
    if (!path) {
      log_out("[DEBUG] Error loading token: Failed to get token path");
      co_return;
    }
    log_out("[DEBUG] Looking for token at: " + quoted_path(*path));
    auto read = co_await run_blocking([&path] { return read_token_file(*path); });
    switch (read.kind) {
      case TokenFileRead::Kind::kMissing:
        log_out("[DEBUG] Token file not found");
        log_out("[DEBUG] No stored token found");
        co_return;
      case TokenFileRead::Kind::kFailed:
        log_out("[DEBUG] Error loading token: " + read.text);
        co_return;
      case TokenFileRead::Kind::kFound:
        log_out("[DEBUG] Token loaded from file (decrypted), length: " + std::to_string(read.text.size()));
        found = std::move(read.text);
        break;
    }
  }
  log_out("[DEBUG] Token found during initialization");
  auth.token = std::move(found);
}

awaitable<Result<void>> delete_token(AuthService& auth) {
  if (auth.keyring_available) {
    auto entry = co_await run_blocking([] { return credential_store().open_entry(kTokenUser); });
    if (!entry) {
      log_out("[WARN] Failed to create keyring entry: " + entry.error());
    } else {
      auto removed = co_await run_blocking([] { return credential_store().delete_secret(kTokenUser); });
      if (removed.kind == CredentialOutcome::Kind::kDone) {
        log_out("[DEBUG] Token deleted from keyring");
      } else if (removed.kind == CredentialOutcome::Kind::kFailed) {
        log_out("[WARN] Failed to delete from keyring: " + removed.text);
      }
    }
  }
  if (auto path = token_file_path(auth)) {
    struct stat info {};
    if (::lstat(path->c_str(), &info) == 0 && ::unlink(path->c_str()) != 0) co_return fail(os_error_text(errno));
  }
  auth.token.reset();
  co_return Result<void>{};
}
