// The Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret.
#include <libsecret/secret.h>

#include <atomic>

#include "config/build_settings.h"
#include "services/credential_store.h"

namespace {

const SecretSchema* token_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "Secret Service error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceStore : public CredentialStore {
 public:
  Result<void> open_entry(std::string_view user) override {
    if (user.empty()) return fail("an entry needs a user name");
    return {};
  }

  Result<void> write_secret(std::string_view user, std::string_view secret) override {
    const std::string name(user);
    const std::string value(secret);
    const std::string label = name + "." + build_settings::kAppIdentifier;
    GError* error = nullptr;
    const gboolean stored = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value.c_str(), nullptr, &error, "service",
                                                       build_settings::kAppIdentifier, "username", name.c_str(),
                                                       nullptr);
    if (!stored || error) return fail(take_message(error));
    return {};
  }

  CredentialOutcome read_secret(std::string_view user) override {
    const std::string name(user);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(token_schema(), nullptr, &error, "service",
                                                build_settings::kAppIdentifier, "username", name.c_str(), nullptr);
    if (error) return {CredentialOutcome::Kind::kFailed, take_message(error)};
    if (!secret) return {CredentialOutcome::Kind::kNoEntry, {}};
    CredentialOutcome outcome{CredentialOutcome::Kind::kDone, secret};
    secret_password_free(secret);
    return outcome;
  }

  CredentialOutcome delete_secret(std::string_view user) override {
    const std::string name(user);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(token_schema(), nullptr, &error, "service",
                                                        build_settings::kAppIdentifier, "username", name.c_str(),
                                                        nullptr);
    if (error) return {CredentialOutcome::Kind::kFailed, take_message(error)};
    if (!removed) return {CredentialOutcome::Kind::kNoEntry, {}};
    return {CredentialOutcome::Kind::kDone, {}};
  }
};

std::atomic<CredentialStore*> g_chosen{nullptr};

}  // namespace

CredentialStore& secret_service_store() {
  static auto* store = new SecretServiceStore;
  return *store;
}

void set_credential_store(CredentialStore* store) { g_chosen = store; }

CredentialStore& credential_store() {
  CredentialStore* chosen = g_chosen.load();
  return chosen ? *chosen : secret_service_store();
}
