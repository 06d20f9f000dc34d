// Calls commands through the real dispatcher and waits for the reply.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/dispatcher.h"
#include "utils/json.h"

// The outcome of one call: either `value` or `error` is set.
struct CommandReply {
  std::optional<json> value;
  std::optional<std::string> error;
  bool ok() const { return value.has_value(); }
};

// Dispatches `name` with `arguments` and waits (up to `limit`) for the reply.
// An unknown name comes back as the "not found" rejection, as the shell gives it.
CommandReply call_command(std::string_view name, const json& arguments = json::object(),
                          std::chrono::milliseconds limit = std::chrono::seconds(60));

// Same, with the arguments given as raw JSON text (parsed as the shell would).
CommandReply call_command_text(std::string_view name, std::string_view arguments_text,
                               std::chrono::milliseconds limit = std::chrono::seconds(60));

// A reply sink that records its one answer; `wait` blocks until it arrives.
class RecordingReply : public ReplySink {
 public:
  void resolve(const json& value) override;
  void reject(const std::string& error) override;
  // Throws std::runtime_error after `limit` without an answer.
  CommandReply wait(std::chrono::milliseconds limit);
  int answers() const { return answers_.load(); }

 private:
  std::promise<CommandReply> promise_;
  std::atomic<int> answers_{0};
};
