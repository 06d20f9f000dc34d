// The desktop services of the page test host: dialogs answered from queues
// that tests fill, an opener that records URLs, and events handed to
// whatever carries them to the page. Every member is safe to call from any
// thread.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "core/platform.h"
#include "utils/json.h"

class FakeDialogs : public DialogService {
 public:
  // The folder dialog's answer once its queue is empty (nullopt: cancelled).
  explicit FakeDialogs(std::optional<std::string> default_folder) : default_folder_(std::move(default_folder)) {}

  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> save_file(const SaveFileRequest& request) override;

  // Answers for the next dialogs, in order; a JSON null is a cancel.
  void queue_folder_answers(const json& answers);
  void queue_save_answers(const json& answers);
  void queue_confirm_answers(const json& answers);
  // The page's confirm dialog: the next queued answer, else true.
  bool next_confirm_answer();
  // Every dialog shown so far, oldest first: {"kind", ...what it asked}.
  json shown() const;
  void record(json entry);
  void reset();

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> default_folder_;
  std::deque<std::optional<std::string>> folder_answers_;
  std::deque<std::optional<std::string>> save_answers_;
  std::deque<bool> confirm_answers_;
  json shown_ = json::array();
};

class RecordingOpener : public Opener {
 public:
  void open_url(const std::string& url) override;
  json opened() const;  // every URL, oldest first
  void reset();

 private:
  mutable std::mutex mutex_;
  json opened_ = json::array();
};

class ForwardingEvents : public EventSink {
 public:
  using Forward = std::function<void(std::string_view event, const json& payload)>;
  explicit ForwardingEvents(Forward forward) : forward_(std::move(forward)) {}
  void emit(std::string_view event, const json& payload) override { forward_(event, payload); }

 private:
  Forward forward_;
};

// Records each invoked command with its arguments, passwords and tokens
// replaced by "<removed>".
class InvocationLog {
 public:
  void record(std::string_view command, const json& arguments);
  json entries() const;
  void reset();

 private:
  mutable std::mutex mutex_;
  json entries_ = json::array();
};

// `value` with every member named "password" or "token" (any depth, any
// case) replaced by "<removed>".
json without_secrets(const json& value);
