/*
 * Opens a regular file and wraps its descriptor in a stdio stream that the result owns.
 */
#include "imaging/image_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/os_error.h"
#include "velunari/byte_reader.h"

Result<ImageFile> open_image_file(const std::string& path) {
  auto fd = velunari::open_regular_file(path, O_RDONLY);
  if (!fd) return fail(os_error_text(fd.error().io_error().value()));
  FILE* file = ::fdopen(*fd, "rb");
  if (file == nullptr) {
    // Saved first, since close() may overwrite errno.
    const int error = errno;
    ::close(*fd);
    return fail(os_error_text(error));
  }
  return ImageFile(file);
}
