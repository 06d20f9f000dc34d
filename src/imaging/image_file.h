// Opening an image file for the decoders.
#pragma once

#include <stdio.h>

#include <memory>
#include <string>

#include "utils/result.h"

struct ImageFileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using ImageFile = std::unique_ptr<FILE, ImageFileCloser>;

// `path` open for reading from its first byte. Only a regular file is
// opened, and opening never waits on a FIFO or device. Failure texts are the
// system's description of the error.
Result<ImageFile> open_image_file(const std::string& path);
