// The native batch runner.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_result.h"

// The reply holds one entry per path, in input order, whatever order files finish.
awaitable<CommandResult> batch_process_keywords(std::vector<std::string> filePaths, int32_t method, int32_t enorcn, std::string preinput);
