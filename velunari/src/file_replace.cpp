#include "file_replace.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace velunari {

struct TempPathLock::Entry {
  std::mutex mutex;
  int users = 0;  // guarded by the table's mutex
};

namespace {

std::mutex& table_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Entries live while some writer uses them, so the table stays small.
std::unordered_map<std::string, std::shared_ptr<TempPathLock::Entry>>& table() {
  static auto* entries = new std::unordered_map<std::string, std::shared_ptr<TempPathLock::Entry>>();
  return *entries;
}

// One key per file however the path was spelled: the folder's real path
// (links resolved) plus the file name.
std::string lock_key(const std::string& temp_path) {
  std::filesystem::path path(temp_path);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved))
    return (std::filesystem::path(resolved) / path.filename()).string();
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

}  // namespace

void TempPathLock::join() {
  std::lock_guard guard(table_mutex());
  auto& slot = table()[key_];
  if (!slot) slot = std::make_shared<Entry>();
  entry_ = slot;
  ++entry_->users;
}

TempPathLock::TempPathLock(const std::string& temp_path) : key_(lock_key(temp_path)) {
  join();
  entry_->mutex.lock();
  owns_ = true;
}

TempPathLock::TempPathLock(const std::string& temp_path, std::try_to_lock_t) : key_(lock_key(temp_path)) {
  join();
  owns_ = entry_->mutex.try_lock();
}

TempPathLock::~TempPathLock() {
  if (owns_) entry_->mutex.unlock();
  std::lock_guard guard(table_mutex());
  if (--entry_->users == 0) table().erase(key_);
}

namespace {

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
    const ssize_t n = ::copy_file_range(tail.fd, &from, fd, nullptr, std::size_t{1} << 30, 0);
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

MetaResult<void> replace_file(const std::string& image_path, const std::string& temp_path,
                              std::span<const std::uint8_t> bytes, unsigned mode, unsigned owner,
                              unsigned group, std::optional<FileTail> tail) {
  // Whatever stands at the temporary path (a leftover, or a planted link) is
  // removed, never written through.
  ::unlink(temp_path.c_str());
  int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return last_error();
  // Marks the file as owned by a write in progress, for the clean-up of files
  // left by a killed write (another process may run it).
  if (::flock(fd, LOCK_EX) != 0) {
    const MetaError error = last_error();
    ::close(fd);
    ::unlink(temp_path.c_str());
    return error;
  }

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
  // Renamed while still open and locked; the data is on disk already, so the
  // close afterwards has nothing left to report.
  if (::rename(temp_path.c_str(), image_path.c_str()) != 0) return fail(last_error());
  ::close(fd);
  return {};
}

}  // namespace velunari
