// CredentialStore: the system's store of secrets (the Secret Service on
// Linux), holding entries named by the application identifier and a user
// name ("user_token" for the sign-in token).
//
// Calls may block for seconds (an unlock prompt, a slow bus): callers run
// them on the blocking pool, never on a worker.
#pragma once

#include <string>
#include <string_view>

#include "utils/result.h"

// What a read or a removal gives.
struct CredentialOutcome {
  enum class Kind { kDone, kNoEntry, kFailed };
  Kind kind = Kind::kFailed;
  std::string text;  // the secret read (kDone of a read) or the failure's text (kFailed)
};

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Checks that an entry for `user` can be addressed; touches nothing stored.
  virtual Result<void> open_entry(std::string_view user) = 0;
  // Creates or replaces the entry's secret.
  virtual Result<void> write_secret(std::string_view user, std::string_view secret) = 0;
  virtual CredentialOutcome read_secret(std::string_view user) = 0;
  virtual CredentialOutcome delete_secret(std::string_view user) = 0;
};

// The process's store: the one set by set_credential_store, else the Secret
// Service client.
CredentialStore& credential_store();

// REQUIRES: called before the first credential_store(); `store` outlives the
// process. Tests use it to put a fake in place.
void set_credential_store(CredentialStore* store);

// The Secret Service client (libsecret). Entries carry the attributes
// "service" (the application identifier) and "username".
CredentialStore& secret_service_store();
