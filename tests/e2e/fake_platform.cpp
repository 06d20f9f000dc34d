/*
 * Answers the host's dialogs from queues that tests fill, and keeps logs of the dialogs shown, the
 * URLs opened and the commands invoked. A dialog call takes the oldest queued answer, or a
 * fallback when the queue is empty, and logs the request together with that answer. Every method
 * locks its object's mutex, and the logs are handed out as copies. Command arguments pass through
 * without_secrets() before they are stored.
 */
#include "fake_platform.h"

#include <algorithm>

namespace {

void append_answers(std::deque<std::optional<std::string>>& queue, const json& answers) {
  // Whatever is not a string is queued as a cancel, not skipped, so the answers stay lined up with
  // the dialogs they are meant for.
  for (const auto& answer : answers) {
    if (answer.is_string()) {
      queue.emplace_back(answer.get<std::string>());
    } else {
      queue.emplace_back(std::nullopt);
    }
  }
}

std::optional<std::string> take(std::deque<std::optional<std::string>>& queue,
                                 const std::optional<std::string>& fallback) {
  // The fallback is not used up: it answers each further dialog until something is queued again.
  if (queue.empty()) return fallback;
  auto answer = std::move(queue.front());
  queue.pop_front();
  return answer;
}

bool is_secret_name(const std::string& name) {
  std::string lower = name;
  // The lambda takes unsigned char because std::tolower is undefined for negative values. The
  // whole name has to match: "Token" counts, "token_type" does not.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "password" || lower == "token";
}

}  // namespace

std::optional<std::string> FakeDialogs::pick_folder(const std::string& title) {
  std::lock_guard lock(mutex_);
  auto answer = take(folder_answers_, default_folder_);
  shown_.push_back({{"kind", "folder"}, {"title", title}, {"answer", answer ? json(*answer) : json()}});
  return answer;
}

std::optional<std::string> FakeDialogs::save_file(const SaveFileRequest& request) {
  std::lock_guard lock(mutex_);
  // With nothing queued a save dialog counts as cancelled, whereas the folder dialog has a
  // default.
  auto answer = take(save_answers_, std::nullopt);
  shown_.push_back({{"kind", "save"},
                    {"title", request.title},
                    {"default_name", request.default_name},
                    {"filter_name", request.filter_name},
                    {"filter_extensions", request.filter_extensions},
                    {"answer", answer ? json(*answer) : json()}});
  return answer;
}

void FakeDialogs::queue_folder_answers(const json& answers) {
  std::lock_guard lock(mutex_);
  append_answers(folder_answers_, answers);
}

void FakeDialogs::queue_save_answers(const json& answers) {
  std::lock_guard lock(mutex_);
  append_answers(save_answers_, answers);
}

void FakeDialogs::queue_confirm_answers(const json& answers) {
  std::lock_guard lock(mutex_);
  // Anything but a JSON true is stored as a refusal.
  for (const auto& answer : answers) confirm_answers_.push_back(answer.is_boolean() && answer.get<bool>());
}

bool FakeDialogs::next_confirm_answer() {
  std::lock_guard lock(mutex_);
  if (confirm_answers_.empty()) return true;
  bool answer = confirm_answers_.front();
  confirm_answers_.pop_front();
  return answer;
}

json FakeDialogs::shown() const {
  std::lock_guard lock(mutex_);
  // The copy is made before the lock is let go, so a caller can read it while other threads add
  // entries.
  return shown_;
}

// For dialogs that are answered elsewhere; pick_folder() and save_file() write their own entries.
void FakeDialogs::record(json entry) {
  std::lock_guard lock(mutex_);
  shown_.push_back(std::move(entry));
}

// The default folder stays, as it is a setting of the host and not of a single test.
void FakeDialogs::reset() {
  std::lock_guard lock(mutex_);
  folder_answers_.clear();
  save_answers_.clear();
  confirm_answers_.clear();
  shown_ = json::array();
}

void RecordingOpener::open_url(const std::string& url) {
  std::lock_guard lock(mutex_);
  opened_.push_back(url);
}

json RecordingOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

void RecordingOpener::reset() {
  std::lock_guard lock(mutex_);
  opened_ = json::array();
}

json without_secrets(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    // A secret member is replaced whatever its type, so an object or array under such a name goes
    // as a whole; other members are searched recursively.
    for (const auto& [key, member] : value.items()) out[key] = is_secret_name(key) ? json("<removed>") : without_secrets(member);
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& member : value) out.push_back(without_secrets(member));
    return out;
  }
  return value;
}

void InvocationLog::record(std::string_view command, const json& arguments) {
  // The entry is built before locking, which keeps the recursive copy outside the lock.
  json entry = {{"command", std::string(command)}, {"args", without_secrets(arguments)}};
  std::lock_guard lock(mutex_);
  entries_.push_back(std::move(entry));
}

json InvocationLog::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void InvocationLog::reset() {
  std::lock_guard lock(mutex_);
  entries_ = json::array();
}
