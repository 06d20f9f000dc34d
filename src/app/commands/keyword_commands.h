// The five single-image keyword commands.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_result.h"

// An overdue account and an unsuccessful write come back as values, not as errors, so a caller has
// to inspect the reply.
awaitable<CommandResult> get_normal_keywords(std::string filePath, int32_t enorcn, std::string preinput);
awaitable<CommandResult> get_normal_enhanced_keywords(std::string filePath, int32_t enorcn, std::string preinput);
awaitable<CommandResult> get_getty_keywords(std::string filePath, std::string preinput);
awaitable<CommandResult> get_getty_enhanced_keywords(std::string filePath, std::string preinput);
// A signed-out user gets null here, not an error.
awaitable<CommandResult> get_prompt_keywords(std::string filePath);
