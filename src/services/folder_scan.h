// Listing a working folder's images.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/result.h"

// The full paths of the folder's JPEG and PNG files, in the order the file
// system lists them: regular files only (links followed), no subfolders, an
// extension (after a last dot that is not the name's first character) of
// jpg, jpeg or png in any letter case, and only paths that are valid UTF-8.
// A folder that cannot be listed fails with os_error_text of the error.
Result<std::vector<std::string>> scan_image_folder(const std::string& folder);

// The extension of a file name: the part after its last ".", absent when the
// name has no dot, when its only dot is the first character, or for "..";
// a name ending in "." has the empty extension.
std::optional<std::string> file_name_extension(const std::string& name);
