// Steps every generation shares: the write probe and the upload-image
// preparation, each under FILE_SERVICE on its own so that concurrent
// generations interleave their requests.
#pragma once

#include <string>

#include "runtime/executors.h"
#include "services/upload_image.h"
#include "utils/json.h"
#include "utils/result.h"

awaitable<Result<void>> probe_write_permission(const std::string& path);
awaitable<Result<UploadImage>> prepare_upload_image(const std::string& path);

// {"error": text, "message": "Write permission error", "writefile": text}
json write_permission_error(const std::string& text);
