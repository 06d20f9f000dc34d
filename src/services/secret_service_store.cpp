// The Secret Service (gnome-keyring, KWallet, KeePassXC) through libsecret.
#include <libsecret/secret.h>

#include <mutex>

#include "config/build_settings.h"
#include "services/credential_store.h"

namespace {

// Describes how entries are labelled for searching: by service and user name, both strings.
// SECRET_SCHEMA_NONE makes the schema name part of the match, so changing that name would hide
// entries stored before. The null name ends the attribute list.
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

// Consumes `error`: the message is copied before the error is freed, and the caller must not use
// the pointer again. A null error gives the general text.
std::string take_message(GError* error) {
  std::string text = error && error->message ? error->message : "Secret Service error";
  if (error) g_error_free(error);
  return text;
}

// The shared connection to the service, without loading collections or
// opening a session: neither can prompt, but neither is needed to check.
Result<SecretService*> connect(SecretServiceFlags flags) {
  GError* error = nullptr;
  // The caller owns one reference to the returned service and must release it with g_object_unref.
  SecretService* service = secret_service_get_sync(flags, nullptr, &error);
  if (!service) return fail(take_message(error));
  if (error) g_error_free(error);
  return service;
}

// Holds no state of its own: an entry is identified on each call by the application identifier and
// the user name. Writing, reading and deleting must therefore pass the same two attributes, or one
// would miss what another stored.
class SecretServiceStore : public CredentialStore {
 public:
  // Passes when the service answers and its default alias leads to a collection. It does not look
  // at whether that collection is locked, so a later read can still fail.
  Result<void> check_usable() override {
    auto service = connect(SECRET_SERVICE_NONE);
    if (!service) return std::move(service).take_error();
    // ReadAlias only: a missing default collection is reported, not created
    // (writing to the alias would make gnome-keyring ask for a new password).
    GError* error = nullptr;
    SecretCollection* collection = secret_collection_for_alias_sync(
        service.value(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    // Released before the result is examined, so that each return below is free of it.
    g_object_unref(service.value());
    if (error) {
      if (collection) g_object_unref(collection);
      return fail(take_message(error));
    }
    // No error and no collection together mean that the alias is not assigned.
    if (!collection) return fail("the Secret Service has no default collection");
    g_object_unref(collection);
    return {};
  }

  // Nothing is opened or kept here; the other methods find the entry by its attributes.
  Result<void> open_entry(std::string_view user) override {
    if (user.empty()) return fail("an entry needs a user name");
    return {};
  }

  Result<void> write_secret(std::string_view user, std::string_view secret) override {
    // libsecret takes null-terminated strings, which a string_view does not promise, hence the
    // copies.
    const std::string name(user);
    const std::string value(secret);
    // The label is for people who look into their keyring; lookups go by the attributes. User
    // "demo" gets "demo." followed by the application identifier.
    const std::string label = name + "." + build_settings::kAppIdentifier;
    GError* error = nullptr;
    // Storing under attributes that already exist replaces the old secret, so no delete is needed
    // first. The final null ends the attribute pairs.
    const gboolean stored = secret_password_store_sync(token_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                       value.c_str(), nullptr, &error, "service",
                                                       build_settings::kAppIdentifier, "username", name.c_str(),
                                                       nullptr);
    if (!stored || error) return fail(take_message(error));
    return {};
  }

  // Answers kDone with the secret, kNoEntry when nothing matches, or kFailed with a text when the
  // service fails or no matching item is readable.
  CredentialOutcome read_secret(std::string_view user) override {
    const std::string name(user);
    // Secrets travel over a session, so this connection asks for one, which the usability check
    // does without.
    auto service = connect(SECRET_SERVICE_OPEN_SESSION);
    if (!service) return {CredentialOutcome::Kind::kFailed, service.error()};
    GHashTable* attributes = secret_attributes_build(
        token_schema(), "service", build_settings::kAppIdentifier, "username", name.c_str(), nullptr);
    // Without SECRET_SEARCH_UNLOCK: locked items are listed, never unlocked,
    // and only unlocked ones have their secret loaded.
    GError* error = nullptr;
    GList* items = secret_service_search_sync(
        service.value(), token_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, &error);
    // The table and the service are released before the error test, so both paths below have only
    // the list to free.
    g_hash_table_unref(attributes);
    g_object_unref(service.value());
    if (error) {
      g_list_free_full(items, g_object_unref);
      return {CredentialOutcome::Kind::kFailed, take_message(error)};
    }
    // This stays the answer when the list is empty.
    CredentialOutcome outcome{CredentialOutcome::Kind::kNoEntry, {}};
    for (GList* at = items; at; at = at->next) {
      auto* item = SECRET_ITEM(at->data);
      SecretValue* value = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
      if (!value) {
        // Remembered but not final: a later readable item replaces it. A locked item followed by
        // an unlocked one gives kDone; a locked one alone gives kFailed.
        outcome = {CredentialOutcome::Kind::kFailed, "the keyring is locked"};
        continue;
      }
      gsize length = 0;
      const gchar* bytes = secret_value_get(value, &length);
      // The length comes from the service rather than from a terminator, so zero bytes in the
      // secret survive. The copy must be made before the value is released.
      outcome = {CredentialOutcome::Kind::kDone, std::string(bytes ? bytes : "", bytes ? length : 0)};
      secret_value_unref(value);
      break;
    }
    g_list_free_full(items, g_object_unref);
    return outcome;
  }

  // Removes the matching entry and reports separately that there was none, so a caller can treat a
  // repeated delete as harmless.
  CredentialOutcome delete_secret(std::string_view user) override {
    const std::string name(user);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(token_schema(), nullptr, &error, "service",
                                                        build_settings::kAppIdentifier, "username", name.c_str(),
                                                        nullptr);
    // Tested first, because `removed` is false after an error as well and would pass for a missing
    // entry.
    if (error) return {CredentialOutcome::Kind::kFailed, take_message(error)};
    if (!removed) return {CredentialOutcome::Kind::kNoEntry, {}};
    return {CredentialOutcome::Kind::kDone, {}};
  }
};

// The store set last; never destroyed, since detached work may still ask
// for it while the process exits.
struct ChosenStore {
  // Guards `store` below, which may be replaced while other threads ask for it.
  std::mutex mutex;
  // Null until a store is set, which makes credential_store fall back to the Secret Service.
  std::shared_ptr<CredentialStore> store;
};

ChosenStore& chosen_store() {
  static auto* chosen = new ChosenStore;
  return *chosen;
}

}  // namespace

// Each call returns another reference to the same single instance, created on the first call.
std::shared_ptr<CredentialStore> secret_service_store() {
  static auto* store = new std::shared_ptr<CredentialStore>(std::make_shared<SecretServiceStore>());
  return *store;
}

// Setting null brings the default store back. Whoever already took the earlier store keeps it
// alive through its own reference.
void set_credential_store(std::shared_ptr<CredentialStore> store) {
  ChosenStore& chosen = chosen_store();
  std::lock_guard lock(chosen.mutex);
  chosen.store = std::move(store);
}

// Returns a shared reference made under the lock, so the store stays valid for the caller even if
// it is replaced right afterwards.
std::shared_ptr<CredentialStore> credential_store() {
  {
    ChosenStore& chosen = chosen_store();
    std::lock_guard lock(chosen.mutex);
    if (chosen.store) return chosen.store;
  }
  return secret_service_store();
}
