// The key-value store behind "user_state.json" in the application-data
// folder: a map from key to JSON value, read from its file at most once per
// run. Every change schedules a save of the whole map 100 ms later (a further
// change restarts the wait); an explicit save cancels that and writes at once.
//
// File form: one JSON object, indented by two blanks, no final line break; an
// empty store is "{}". The file is replaced atomically with mode 0600.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "runtime/executors.h"
#include "utils/json.h"
#include "utils/result.h"

// The largest store file that is read; a user state takes well under 1 KiB.
inline constexpr std::size_t kUserStateFileLimit = std::size_t{1} << 20;

class KeyValueStore {
 public:
  explicit KeyValueStore(std::filesystem::path file);
  KeyValueStore(const KeyValueStore&) = delete;
  KeyValueStore& operator=(const KeyValueStore&) = delete;

  std::optional<json> get(const std::string& key) const;
  void set(const std::string& key, json value);
  void clear();
  // Writes the whole map now.
  Result<void> save();

  const std::filesystem::path& file() const { return file_; }

 private:
  void load();
  void schedule_save();  // REQUIRES: mutex_ held
  Result<void> save_locked();

  std::filesystem::path file_;
  mutable std::mutex mutex_;
  std::map<std::string, json> entries_;
  asio::steady_timer autosave_;
  unsigned long long generation_ = 0;
};

// The store of the current application-data folder's "user_state.json".
// The first call for a folder loads the file (missing, unreadable or not an
// object: an empty store; only a regular file within the limit is read,
// never with an open that can block); later calls give the same store.
Result<KeyValueStore*> open_user_state_store();
