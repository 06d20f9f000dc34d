// Folder pick and scan, import, CSV export and the hash rename.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/command_result.h"
#include "utils/text_list.h"

awaitable<CommandResult> open_folder();
awaitable<CommandResult> reload_folder(std::string folderPath);
awaitable<CommandResult> get_iptc(TextList filePaths);
awaitable<CommandResult> save_csv(std::vector<json> dataToSave, std::string stockname);
awaitable<CommandResult> rename_sha();
