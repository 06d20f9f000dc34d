/*
 * Turns a reply that arrives by callback into a blocking call: the first answer fills a promise,
 * and the caller waits on its future.
 */
#include "command_client.h"

#include <stdexcept>

void RecordingReply::resolve(const json& value) {
  // Shared with reject: only the first answer sets the promise, as a second set_value would throw;
  // later ones are just counted.
  if (answers_++ == 0) promise_.set_value(CommandReply{value, std::nullopt});
}

void RecordingReply::reject(const std::string& error) {
  if (answers_++ == 0) promise_.set_value(CommandReply{std::nullopt, error});
}

CommandReply RecordingReply::wait(std::chrono::milliseconds limit) {
  // A promise hands out its future once, so a second wait on the same reply throws
  // std::future_error.
  auto future = promise_.get_future();
  if (future.wait_for(limit) != std::future_status::ready) throw std::runtime_error("no reply in time");
  return future.get();
}

CommandReply call_command(std::string_view name, const json& arguments, std::chrono::milliseconds limit) {
  auto reply = std::make_shared<RecordingReply>();
  if (!dispatch_command(name, arguments, reply)) return CommandReply{std::nullopt, command_not_found_text(name)};
  return reply->wait(limit);
}

CommandReply call_command_text(std::string_view name, std::string_view arguments_text,
                               std::chrono::milliseconds limit) {
  return call_command(name, json::parse(arguments_text), limit);
}
