/*
 * Keeps secrets in a map and looks at the failure switches before touching it, so a switched
 * failure leaves both the entries and the write count as they were. Each method holds the one
 * mutex for its whole body, which lets a test flip switches or inspect entries while other threads
 * use the store. Secrets are handed out as copies.
 */
#include "fake_credential_store.h"

void FakeCredentialStore::set_failures(Failures failures) {
  std::lock_guard lock(mutex_);
  failures_ = failures;
}

std::optional<std::string> FakeCredentialStore::secret(const std::string& user) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(user);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

// Goes round the switches and the counter, so a test can seed an entry without changing writes().
void FakeCredentialStore::put(const std::string& user, const std::string& secret) {
  std::lock_guard lock(mutex_);
  entries_[user] = secret;
}

int FakeCredentialStore::writes() const {
  std::lock_guard lock(mutex_);
  return writes_;
}

Result<void> FakeCredentialStore::check_usable() {
  std::lock_guard lock(mutex_);
  if (failures_.write) return fail("fake store unusable");
  return {};
}

// Consults only the switches: a user without an entry still opens, and no entry is created.
Result<void> FakeCredentialStore::open_entry(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failures_.open || (failures_.open_token && user == "user_token")) return fail("fake open failure");
  return {};
}

Result<void> FakeCredentialStore::write_secret(std::string_view user, std::string_view secret) {
  std::lock_guard lock(mutex_);
  if (failures_.write || (failures_.write_token && user == "user_token")) return fail("fake write failure");
  ++writes_;
  entries_[std::string(user)] = std::string(secret);
  return {};
}

// The switch is tested before the lookup, so a failing read looks the same whether or not the
// entry exists.
CredentialOutcome FakeCredentialStore::read_secret(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failures_.read) return {CredentialOutcome::Kind::kFailed, "fake read failure"};
  auto found = entries_.find(user);
  if (found == entries_.end()) return {CredentialOutcome::Kind::kNoEntry, {}};
  return {CredentialOutcome::Kind::kDone, found->second};
}

CredentialOutcome FakeCredentialStore::delete_secret(std::string_view user) {
  std::lock_guard lock(mutex_);
  if (failures_.remove) return {CredentialOutcome::Kind::kFailed, "fake delete failure"};
  auto found = entries_.find(user);
  if (found == entries_.end()) return {CredentialOutcome::Kind::kNoEntry, {}};
  entries_.erase(found);
  return {CredentialOutcome::Kind::kDone, {}};
}
