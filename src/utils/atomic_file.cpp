/*
 * Creates folders for their owner alone, narrows an existing folder, and replaces files by way of
 * a temporary file renamed over the target. A reader of the path therefore finds the old content
 * or the new, not a mixture. Failed system calls come back as text in the Result.
 */
#include "utils/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <string>

#include "utils/os_error.h"

namespace {

std::string random_suffix() {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  return std::to_string(engine());
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    // A write may take only part: of 10 bytes with 4 written, the loop goes on with the last 6.
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

Result<void> ensure_private_folder(const std::filesystem::path& folder) {
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return {};
  // Parents come first: "a/b" asks for "a", which asks for "" and stops. Folders that already
  // exist keep their mode.
  if (auto parent = ensure_private_folder(folder.parent_path()); !parent) return parent;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error_text(errno));
  return {};
}

Result<void> tighten_private_folder(const std::filesystem::path& folder) {
  // The folder is opened once, without following a link, and changed through
  // that descriptor: a folder swapped in meanwhile is not the one changed.
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // A folder that does not exist yet needs no tightening, so this counts as success.
    if (errno == ENOENT) return {};
    return fail("cannot open it as a folder: " + os_error_text(errno));
  }
  struct stat info {};
  Result<void> outcome;
  if (::fstat(fd, &info) != 0) {
    outcome = fail(os_error_text(errno));
  } else if (info.st_uid != ::geteuid()) {
    outcome = fail("it belongs to user " + std::to_string(info.st_uid) + ", not to this user");
  } else if ((info.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    outcome = fail(os_error_text(errno));
  }
  ::close(fd);
  return outcome;
}

Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                                   AtomicWriteStep* failed_step) {
  AtomicWriteStep ignored_step;
  AtomicWriteStep& step = failed_step ? *failed_step : ignored_step;
  step = AtomicWriteStep::kCreate;
  if (auto folder = ensure_private_folder(path.parent_path()); !folder) return folder;
  // A folder in the file's place could not be opened as the file.
  struct stat target {};
  if (::lstat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode)) return fail(os_error_text(EISDIR));
  std::filesystem::path temp = path;
  // The temporary file sits beside the target because a rename cannot cross file systems.
  temp += ".tmp-" + random_suffix();
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(os_error_text(errno));
  Result<void> written;
  // The mode given to open is cut by the umask, 0644 under 077 giving 0600, so it is set again
  // exactly.
  if (::fchmod(fd, mode) != 0) {
    written = fail(os_error_text(errno));
  } else {
    step = AtomicWriteStep::kWrite;
    written = write_all(fd, bytes);
    // Synced before the rename, so that after a crash the name does not lead to unwritten data.
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
  }
  if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = fail(os_error_text(errno));
  if (!written) ::unlink(temp.c_str());
  return written;
}
