// Replaces a small file all at once: the bytes go to a fresh temporary file
// beside it (created exclusively, never through a link), are flushed to disk,
// and the temporary file is renamed over the target. A reader sees the old
// file or the new one, never a mix. The folder is created with mode 0700 when
// it is missing.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "utils/result.h"

// The steps of a replacement, for callers that report them apart.
enum class AtomicWriteStep {
  kCreate,  // the folder, the temporary file and its mode; a folder where the file should be
  kWrite,   // writing, flushing and closing the temporary file, renaming it over the target
};

// Error texts are os_error_text() of the failing step; `failed_step`, when
// given, is set to that step on failure.
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                   AtomicWriteStep* failed_step = nullptr);

// Creates `folder` (and its parents) when missing; a created folder gets 0700.
Result<void> ensure_private_folder(const std::filesystem::path& folder);

// Narrows an existing folder to mode 0700 when it belongs to the effective
// user; creates nothing. A missing folder is left to ensure_private_folder.
// Fails, changing nothing, for a folder of another user, a link or anything
// that is not a folder: the text says which.
Result<void> tighten_private_folder(const std::filesystem::path& folder);
