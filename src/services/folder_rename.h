// Renaming a catalogued file to the SHA-1 of its path.
#pragma once

#include <optional>
#include <string>

#include "utils/json.h"
#include "utils/result.h"
#include "velunari/error.h"

// The 40 lower-case hex digits of SHA-1 over the bytes of `path`, then "."
// and the file name's extension (case kept) when it has a non-empty one.
std::string sha_file_name(const std::string& path);

// The new full path of `path`: its folder joined with sha_file_name, or the
// failure "Invalid file path" (no file name, or one that is not UTF-8).
Result<std::string> sha_file_path(const std::string& path);

// A write of the image holds its write lock (velunari's WriteLock) from its
// read to its rename: a rename under that lock never lets a write rename its
// new version back under the old name, and a write that waited finds the
// image gone. The steps below let a caller hold its own lock (FILE_SERVICE)
// only around steps that never wait for another process.

// Renames one file and gives its result object: {"filePath": new path,
// "status": "success"} or {"filePath": old path, "message": text, "status":
// "error"}. An existing file at the new path is never replaced: that file
// gets the "File exists" error. REQUIRES: the caller holds the image's write
// lock.
json rename_locked_file_to_sha(const std::string& path);

// rename_locked_file_to_sha under the image's write lock taken without
// waiting; nullopt, with nothing done, while another writer holds it.
std::optional<json> rename_file_to_sha_now(const std::string& path);

// The result object of a rename whose lock could not be taken: a writer that
// outlasts the lock's wait gives the busy-file error.
json rename_lock_failure(const std::string& path, const velunari::MetaError& error);

// rename_file_to_sha_now, and when another writer holds the image, waiting
// for it (at most the write lock's wait) and then renaming.
json rename_file_to_sha(const std::string& path);
