// AuthService: the holder of the sign-in token (the payload of AUTH_SERVICE).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/executors.h"

class AuthService {
 public:
  bool app_handle = false;  // set once the start-up token load has run
  std::optional<std::string> token;
  std::optional<std::filesystem::path> token_path;
  bool keyring_available = true;
};

// Loads a stored token into `auth` (credential store first, then the token
// file), writing its own diagnostic lines. Never fails: no token leaves
// `auth.token` absent.
awaitable<void> load_token(AuthService& auth);
