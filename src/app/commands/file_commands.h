// Temporary-file cleanup, metadata reset and the save command.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_result.h"

awaitable<CommandResult> delete_temp_file(int32_t singleOrAll, std::string filePath);
awaitable<CommandResult> remove_metadata(std::string filePath, std::string json);
awaitable<CommandResult> save_single_image(int32_t method, std::string filePath, json jsonData);
