#include "services/auth_service.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/state_objects.h"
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

// The functions below talk to the credential store or the disk and run on
// the blocking pool: an unlock prompt or a slow bus can take seconds. The
// work handed to run_blocking is always a named local (g++ 12 destroys a
// lambda temporary inside a co_await expression twice), and it owns a share
// of the store it was given, so a store replaced while the work waits or
// runs stays alive until it is done.

// Asks whether the store can be used without writing to it: a write into a
// missing default collection or a locked one brings up a password prompt,
// which must not happen at start-up (nor hold AUTH_SERVICE while it waits).
bool probe_now(CredentialStore& store) {
  if (!store.open_entry(kProbeUser)) return false;
  return store.check_usable().ok();
}

// The credential-store half of save_token: true when the token is stored there.
bool save_to_keyring(CredentialStore& store, const std::string& token) {
  if (!probe_now(store)) return false;
  if (auto entry = store.open_entry(kTokenUser); !entry) {
    log_out("[WARN] Failed to create keyring entry: " + entry.error() + ", falling back to file");
    return false;
  }
  if (auto written = store.write_secret(kTokenUser, token); !written) {
    log_out("[WARN] Failed to save to keyring: " + written.error() + ", falling back to file");
    return false;
  }
  return true;
}

struct KeyringLoad {
  bool available = false;
  std::optional<std::string> token;
};

// The credential-store half of load_token, with its lines.
KeyringLoad load_from_keyring(CredentialStore& store) {
  KeyringLoad load;
  load.available = probe_now(store);
  log_out("[DEBUG] Keyring available: " + bool_text(load.available));
  if (!load.available) return load;
  if (auto entry = store.open_entry(kTokenUser); !entry) {
    log_out("[WARN] Failed to create keyring entry: " + entry.error() + ", trying file");
    return load;
  }
  auto read = store.read_secret(kTokenUser);
  if (read.kind == CredentialOutcome::Kind::kDone) {
    log_out("[DEBUG] Token loaded from system keyring");
    load.token = std::move(read.text);
  } else if (read.kind == CredentialOutcome::Kind::kFailed) {
    log_out("[WARN] Failed to read from keyring: " + read.text + ", trying file");
  }
  return load;
}

void delete_from_keyring(CredentialStore& store) {
  if (auto entry = store.open_entry(kTokenUser); !entry) {
    log_out("[WARN] Failed to create keyring entry: " + entry.error());
    return;
  }
  auto removed = store.delete_secret(kTokenUser);
  if (removed.kind == CredentialOutcome::Kind::kDone) {
    log_out("[DEBUG] Token deleted from keyring");
  } else if (removed.kind == CredentialOutcome::Kind::kFailed) {
    log_out("[WARN] Failed to delete from keyring: " + removed.text);
  }
}

// Deletes the token file when its attributes can be read.
Result<void> delete_token_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return {};
  if (::unlink(path.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

}  // namespace

awaitable<bool> probe_keyring() {
  auto work = [store = credential_store()] { return probe_now(*store); };
  co_return co_await run_blocking(std::move(work));
}

std::optional<std::filesystem::path> token_file_path(const AuthService& auth) {
  return token_file_location(auth.token_path, auth.app_handle);
}

awaitable<Result<void>> save_token(AuthService& auth, std::string token) {
  if (auth.keyring_available) {
    auto work = [store = credential_store(), token] { return save_to_keyring(*store, token); };
    if (co_await run_blocking(std::move(work))) {
      auth.token = std::move(token);
      log_out("[DEBUG] Token saved to system keyring");
      co_return Result<void>{};
    }
  }
  auto path = token_file_path(auth);
  if (!path) co_return fail("Failed to get token path");
  auto work = [file = *path, token] { return write_token_file(file, token); };
  Result<void> written = co_await run_blocking(std::move(work));
  if (!written) co_return written;
  auth.token = std::move(token);
  log_out("[DEBUG] Token saved to file (encrypted): " + quoted_path(*path));
  co_return Result<void>{};
}

awaitable<void> load_token(AuthService& auth) {
  auth.app_handle = true;
  log_out("[DEBUG] Initializing auth service...");
  auto keyring_work = [store = credential_store()] { return load_from_keyring(*store); };
  KeyringLoad keyring = co_await run_blocking(std::move(keyring_work));
  auth.keyring_available = keyring.available;

  std::optional<std::string> found = std::move(keyring.token);
  if (!found) {
    auto path = token_file_path(auth);
    if (!path) {
      log_out("[DEBUG] Error loading token: Failed to get token path");
      co_return;
    }
    log_out("[DEBUG] Looking for token at: " + quoted_path(*path));
    auto file_work = [file = *path] { return read_token_file(file); };
    TokenFileRead read = co_await run_blocking(std::move(file_work));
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
    auto work = [store = credential_store()] { delete_from_keyring(*store); };
    co_await run_blocking(std::move(work));
  }
  if (auto path = token_file_path(auth)) {
    auto work = [file = *path] { return delete_token_file(file); };
    Result<void> deleted = co_await run_blocking(std::move(work));
    if (!deleted) co_return deleted;
  }
  auth.token.reset();
  co_return Result<void>{};
}
