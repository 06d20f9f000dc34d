// FakeCredentialStore: an in-memory CredentialStore whose every operation can
// be made to fail, for the fallback branches of the token storage.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "services/credential_store.h"

class FakeCredentialStore : public CredentialStore {
 public:
  // Failure switches: each makes the operation fail with "fake <op> failure".
  struct Failures {
    bool open = false;
    bool open_token = false;   // only entries of "user_token"
    bool write = false;        // every write; the store then also reports itself unusable
    bool write_token = false;  // only writes of "user_token"
    bool read = false;
    bool remove = false;
  };

  void set_failures(Failures failures);
  std::optional<std::string> secret(const std::string& user) const;
  void put(const std::string& user, const std::string& secret);
  int writes() const;

  Result<void> check_usable() override;
  Result<void> open_entry(std::string_view user) override;
  Result<void> write_secret(std::string_view user, std::string_view secret) override;
  CredentialOutcome read_secret(std::string_view user) override;
  CredentialOutcome delete_secret(std::string_view user) override;

 private:
  mutable std::mutex mutex_;
  Failures failures_;
  std::map<std::string, std::string, std::less<>> entries_;
  int writes_ = 0;
};

// Puts `store` in place as the process's credential store while it lives,
// then the one before it back, so that no later test finds a test's store.
// Work under way keeps the store it began with.
class ScopedCredentialStore {
 public:
  explicit ScopedCredentialStore(std::shared_ptr<CredentialStore> store) : previous_(credential_store()) {
    set_credential_store(std::move(store));
  }
  ~ScopedCredentialStore() { set_credential_store(std::move(previous_)); }
  ScopedCredentialStore(const ScopedCredentialStore&) = delete;
  ScopedCredentialStore& operator=(const ScopedCredentialStore&) = delete;

 private:
  std::shared_ptr<CredentialStore> previous_;
};
