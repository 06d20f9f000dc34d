#include "file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "velunari/text.h"

namespace velunari {
namespace {

CopyFileRange g_copy_file_range = &::copy_file_range;

MetaError last_error() { return MetaError::from_errno(errno); }

MetaResult<void> write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

// Appends the source's bytes from `tail.from` to its end to `fd`.
MetaResult<void> copy_tail(int fd, FileTail tail) {
  off_t from = static_cast<off_t>(tail.from);
  // The kernel copies without handing the bytes out; file systems that
  // cannot (or older kernels) fall back to reading and writing.
  while (true) {
    const ssize_t n = g_copy_file_range(tail.fd, &from, fd, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) return {};
    if (errno == EINTR) continue;
    if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) break;
    return last_error();
  }
  std::vector<std::uint8_t> buffer(std::size_t{1} << 20);
  while (true) {
    const ssize_t n = ::pread(tail.fd, buffer.data(), buffer.size(), from);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    if (n == 0) return {};
    from += n;
    if (auto written = write_all(fd, std::span(buffer.data(), static_cast<std::size_t>(n))); !written) {
      return written;
    }
  }
}

}  // namespace

void set_copy_file_range_for_tests(CopyFileRange copy) {
  g_copy_file_range = copy ? copy : &::copy_file_range;
}

MetaResult<void> replace_file(const std::string& image_path, const std::string& temp_path,
                              std::span<const std::uint8_t> bytes, unsigned mode, unsigned owner,
                              unsigned group, FileIdentity read, std::optional<FileTail> tail) {
  ::unlink(temp_path.c_str());
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();

  auto fail = [&](MetaError error) -> MetaResult<void> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp_path.c_str());
    return error;
  };
  // Keep the image's owner where we may (as root); otherwise the new file is
  // simply ours, as any rewrite by its user would be.
  if (::fchown(fd, owner, group) != 0) {
    // Not permitted for an ordinary user writing a file of another group:
    // the mode below still applies.
  }
  if (::fchmod(fd, mode & 07777) != 0) return fail(last_error());
  if (auto written = write_all(fd, bytes); !written) return fail(std::move(written).error());
  if (tail) {
    if (auto copied = copy_tail(fd, *tail); !copied) return fail(std::move(copied).error());
  }
  if (::fsync(fd) != 0) return fail(last_error());
  // Another program may have renamed a file over the image (or moved it
  // away) since it was read: replacing that file would lose it.
  struct stat named {};
  if (::lstat(image_path.c_str(), &named) != 0) {
    if (errno == ENOENT) return fail(MetaError::with_text(MetaErrorKind::NotFound, utf8_lossy(image_path)));
    return fail(last_error());
  }
  if (named.st_dev != read.device || named.st_ino != read.inode) return fail(MetaError::from_errno(ESTALE));
  if (::rename(temp_path.c_str(), image_path.c_str()) != 0) return fail(last_error());
  ::close(fd);
  return {};
}

}  // namespace velunari
