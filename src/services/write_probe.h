// The write probe run before every keyword request: tells early whether a
// generated result could later be written into the image file.
#pragma once

#include <string>

#include "utils/result.h"

// Checks, in this order, that `file_path` exists, that its metadata can be
// read, that it is not read-only (has at least one write bit) and that a file
// can be created in its parent folder (a probe file ".vornak_write_test_tmp",
// removed again at once). A path without a parent folder passes after the
// read-only check. Never opens or changes the file itself.
// Failure texts:
//   "File does not exist: <path>"
//   "Unable to read file metadata: <path> (os error N)"
//   "File is read-only and cannot be written: <path>"
//   "Directory is not writable: <parent> (os error N)"
// Synchronous; the caller holds FILE_SERVICE around the call.
Result<void> check_write_permission(const std::string& file_path);
