#include "utils/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "utils/os_error.h"

namespace {

SmallFileRead::Kind kind_of(const struct stat& info, std::size_t limit) {
  if (S_ISDIR(info.st_mode)) return SmallFileRead::Kind::kDirectory;
  if (!S_ISREG(info.st_mode)) return SmallFileRead::Kind::kNotRegular;
  if (info.st_size < 0 || static_cast<unsigned long long>(info.st_size) > limit) return SmallFileRead::Kind::kTooLarge;
  return SmallFileRead::Kind::kRead;
}

}  // namespace

SmallFileRead read_small_file(const std::filesystem::path& path, std::size_t limit) {
  SmallFileRead result;
  struct stat info {};
  if (path.native().find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) return result;
  // Checked before the open, so a device is never opened, and again on the
  // open file, in case something else was put in its place meanwhile.
  if (result.kind = kind_of(info, limit); result.kind != SmallFileRead::Kind::kRead) return result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    result.kind = SmallFileRead::Kind::kOpenFailed;
    result.error = os_error_text(errno);
    return result;
  }
  if (::fstat(fd, &info) != 0) {
    result.kind = SmallFileRead::Kind::kOpenFailed;
    result.error = os_error_text(errno);
  } else {
    result.kind = kind_of(info, limit);
  }
  if (result.kind != SmallFileRead::Kind::kRead) {
    ::close(fd);
    return result;
  }
  // A file that grows while it is read stops at one byte past the limit.
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result.kind = SmallFileRead::Kind::kReadFailed;
      result.error = os_error_text(errno);
      break;
    }
    if (n == 0) break;
    result.bytes.append(buffer, static_cast<std::size_t>(n));
    if (result.bytes.size() > limit) {
      result.kind = SmallFileRead::Kind::kTooLarge;
      break;
    }
  }
  ::close(fd);
  if (result.kind != SmallFileRead::Kind::kRead) result.bytes.clear();
  return result;
}
