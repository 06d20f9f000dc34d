// The command channel: the page calls one of 34 named commands with a JSON
// object of named arguments and gets one JSON value back or an error text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/command_args.h"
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
// `repeated`: the member names the argument object gave twice, as its read
// noted them (placed from the argument object), for read_command_args.
// `lists`: path lists the message's reader took out of `arguments`.
bool dispatch_command(std::string_view name, json arguments, std::shared_ptr<ReplySink> reply,
                      std::vector<RepeatedMember> repeated = {}, std::vector<TextListArgument> lists = {});

// True when the command reads its argument `key` as a list of paths, which a
// message's reader may then hand over as a TextListArgument.
bool takes_path_list(std::string_view command, std::string_view key);

// "Command <name> not found".
std::string command_not_found_text(std::string_view name);
