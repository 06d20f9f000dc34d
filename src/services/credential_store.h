// CredentialStore: the system's store of secrets (the Secret Service on
// Linux), holding entries named by the application identifier and a user
// name ("user_token" for the sign-in token).
//
// Calls may block for seconds (a slow bus, or the unlock prompt that a write
// into a locked store brings up): callers run them on the blocking pool,
// never on a worker. check_usable and read_secret never prompt.
#pragma once

#include <memory>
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
  // Whether the store can take entries: the service answers and has a
  // default collection. Creates and changes nothing, unlocks nothing, and
  // makes no call that could bring up a prompt. Fails with the reason.
  virtual Result<void> check_usable() = 0;
  // Checks that an entry for `user` can be addressed; touches nothing stored.
  virtual Result<void> open_entry(std::string_view user) = 0;
  // Creates or replaces the entry's secret.
  virtual Result<void> write_secret(std::string_view user, std::string_view secret) = 0;
  // Reads without unlocking: an entry that is only in a locked collection
  // is a failure ("the keyring is locked"), not a prompt.
  virtual CredentialOutcome read_secret(std::string_view user) = 0;
  virtual CredentialOutcome delete_secret(std::string_view user) = 0;
};

// The process's store: the one set last by set_credential_store, else the
// Secret Service client. Work that uses the store keeps this pointer from
// its first call to its last, so a store replaced meanwhile lives until
// that work is done. Never null.
std::shared_ptr<CredentialStore> credential_store();

// Puts `store` (not null) in place for the work that starts afterwards;
// work under way keeps the store it began with. Tests use it to put a fake
// in place.
void set_credential_store(std::shared_ptr<CredentialStore> store);

// The Secret Service client (libsecret). Entries carry the attributes
// "service" (the application identifier) and "username". Lives as long as
// the process.
std::shared_ptr<CredentialStore> secret_service_store();
