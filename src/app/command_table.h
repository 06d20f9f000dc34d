// The 34 commands: name, arguments in the order read, and the handler.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "app/command_args.h"
#include "app/command_result.h"

struct CommandSpec {
  std::string_view name;
  std::vector<ArgSpec> args;
  std::function<awaitable<CommandResult>(CommandArgs&)> run;
};

const std::vector<CommandSpec>& command_table();
