// Renaming a catalogued file to the SHA-1 of its path.
#pragma once

#include <string>

#include "utils/json.h"
#include "utils/result.h"

// The 40 lower-case hex digits of SHA-1 over the bytes of `path`, then "."
// and the file name's extension (case kept) when it has a non-empty one.
std::string sha_file_name(const std::string& path);

// The new full path of `path`: its folder joined with sha_file_name, or the
// failure "Invalid file path" (no file name, or one that is not UTF-8).
Result<std::string> sha_file_path(const std::string& path);

// Renames one file and gives its result object: {"filePath": new path,
// "status": "success"} or {"filePath": old path, "message": text, "status":
// "error"}. An existing file at the new path is never replaced: that file
// gets the "File exists" error. Takes the image's write lock (velunari's
// WriteLock) for the rename, so it waits while a write of the image runs in
// any process; one that outlasts the lock's wait gives the busy-file error.
json rename_file_to_sha(const std::string& path);
