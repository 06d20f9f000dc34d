// The per-user application-data folder, worked out on each call:
// the setting's folder when one is given, else $XDG_DATA_HOME (when absolute)
// or ~/.local/share, joined with the application identifier.
#pragma once

#include <filesystem>

std::filesystem::path app_data_dir();
