// Removal of leftover "_exiftool_temp" files beside images.
#pragma once

#include <string>

#include "utils/json.h"
#include "utils/result.h"

// Deletes `image_path` + "_exiftool_temp". Replies
// {"code":"FILE_DELETE_SUCCESS","success":true} or
// {"code":"FILE_NOT_FOUND","success":false}; a failed deletion is an error
// (os_error_text).
Result<json> delete_companion_temp_file(const std::string& image_path);

// Deletes every entry of `folder` whose name is valid UTF-8 and ends in
// "_exiftool_temp" (exact case). Failed deletions are skipped silently.
// Replies {"code":"TEMP_FILES_DELETED","count":n,"success":true} or
// {"code":"TEMP_FILES_DELETED_0","count":0,"success":true}; a folder that
// cannot be listed is an error.
Result<json> delete_folder_temp_files(const std::string& folder);
