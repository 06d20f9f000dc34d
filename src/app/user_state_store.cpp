/*
 * Holds a map in memory and writes it whole to its file, either at once or after a short quiet
 * period. One mutex guards the map and the generation counter that tells a pending autosave
 * whether it is still wanted.
 */
#include "app/user_state_store.h"

#include <memory>

#include "core/app_paths.h"
#include "utils/atomic_file.h"
#include "utils/small_file.h"

namespace {
constexpr auto kAutosaveDelay = std::chrono::milliseconds(100);
}

KeyValueStore::KeyValueStore(std::filesystem::path file)
    : file_(std::move(file)), autosave_(worker_pool()) {
  load();
}

void KeyValueStore::load() {
  // Anything but a regular file within the limit counts as unreadable.
  const SmallFileRead read = read_small_file(file_, kUserStateFileLimit);
  if (read.kind != SmallFileRead::Kind::kRead) return;
  auto parsed = parse_json(read.bytes);
  if (!parsed || !parsed->is_object()) return;
  // No lock is taken, as only the constructor calls this.
  for (auto& [key, value] : parsed->items()) entries_[key] = value;
}

std::optional<json> KeyValueStore::get(const std::string& key) const {
  std::lock_guard lock(mutex_);
  auto found = entries_.find(key);
  if (found == entries_.end()) return std::nullopt;
  return found->second;
}

void KeyValueStore::set(const std::string& key, json value) {
  std::lock_guard lock(mutex_);
  entries_[key] = std::move(value);
  schedule_save();
}

void KeyValueStore::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
  schedule_save();
}

void KeyValueStore::schedule_save() {
  const auto generation = ++generation_;
  autosave_.expires_after(kAutosaveDelay);
  // The handler keeps a bare pointer to the store, so the store must outlive the wait.
  autosave_.async_wait([this, generation](boost::system::error_code error) {
    if (error) return;
    std::lock_guard lock(mutex_);
    // Cancelling cannot recall a handler that is already queued. If set made generation 5 and save
    // then made it 6, the queued handler still carries 5 and stops here.
    if (generation != generation_) return;  // a later change or a save superseded it
    (void)save_locked();
  });
}

Result<void> KeyValueStore::save() {
  std::lock_guard lock(mutex_);
  ++generation_;
  autosave_.cancel();
  return save_locked();
}

Result<void> KeyValueStore::save_locked() {
  json document = json::object();
  for (const auto& [key, value] : entries_) document[key] = value;
  // Invalid UTF-8 is replaced, since the strict mode would throw.
  const std::string text = document.dump(2, ' ', false, json::error_handler_t::replace);
  return write_file_atomically(file_, text, 0600);
}

Result<KeyValueStore*> open_user_state_store() {
  static std::mutex stores_mutex;
  // Allocated once and not freed, so returned pointers stay valid until the process ends.
  static auto* stores = new std::map<std::filesystem::path, std::unique_ptr<KeyValueStore>>;
  const auto file = app_data_dir() / "user_state.json";
  std::lock_guard lock(stores_mutex);
  auto& store = (*stores)[file];
  if (!store) store = std::make_unique<KeyValueStore>(file);
  return store.get();
}
