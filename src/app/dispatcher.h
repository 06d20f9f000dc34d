// The command channel: the page calls one of 34 named commands with a JSON
// object of named arguments and gets one JSON value back or an error text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "utils/json.h"

// Where a command's outcome goes. Called exactly once, from a worker thread.
class ReplySink {
 public:
  virtual ~ReplySink() = default;
  virtual void resolve(const json& value) = 0;
  virtual void reject(const std::string& error) = 0;
};

// Starts the named command as a task on the worker pool and returns true, or
// returns false for a name that is not a command (the caller then rejects
// with command_not_found_text). Never blocks and never waits for the command.
bool dispatch_command(std::string_view name, json arguments, std::shared_ptr<ReplySink> reply);

// The rejection ("invalid args `key` for command `name`: duplicate field
// `key`") of a call whose argument object gave one of the command's argument
// keys twice, as `repeated` (placed from the argument object) tells; nothing
// otherwise. A repeat elsewhere, or for a name that is not a command, keeps
// its last value.
std::optional<std::string> repeated_argument_error(std::string_view name,
                                                   const std::vector<RepeatedMember>& repeated);

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);
