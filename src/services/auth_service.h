// AuthService: the holder of the sign-in token (the payload of AUTH_SERVICE)
// and the token's storage: the credential store (the Secret Service) when it
// can be used, else the scrambled token file.
//
// REQUIRES: every operation runs while the caller holds AUTH_SERVICE, which
// keeps saves, loads and deletions from interleaving. Credential-store calls run on the blocking pool.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/executors.h"
#include "runtime/log_secrets.h"
#include "utils/result.h"

class AuthService {
 public:
  bool app_handle = false;  // set once the start-up token load has run
  TrackedSecret token;  // hidden from every line and reply while held
  std::optional<std::filesystem::path> token_path;  // when present, the token file's path
  bool keyring_available = true;
};

// True when the credential store can be used (CredentialStore::check_usable):
// decided without writing anything and without any call that could prompt,
// so a locked keyring or one without a default collection never brings up a
// dialog here. Prints nothing.
awaitable<bool> probe_keyring();

// The token file's path for `auth` (token_file.h gives the rule), or nothing.
std::optional<std::filesystem::path> token_file_path(const AuthService& auth);

// Stores `token` in the credential store (after a fresh probe) or, failing
// that, in the token file; on success `auth.token` holds it. Fails with
// "Failed to get token path" or the file's error text.
awaitable<Result<void>> save_token(AuthService& auth, std::string token);

// Loads a stored token into `auth` (credential store first, then the token
// file), writing its own diagnostic lines. Never fails: no token leaves
// `auth.token` absent.
awaitable<void> load_token(AuthService& auth);

// Removes the stored token from the credential store (when usable) and the
// token file, then forgets it. Fails with the file system's text when the
// file cannot be deleted; the token then stays.
awaitable<Result<void>> delete_token(AuthService& auth);
