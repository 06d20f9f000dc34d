#include "services/write_probe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

namespace {

constexpr const char* kProbeFileName = ".vornak_write_test_tmp";

// The path without its last component; nullopt for an empty path or a root.
// A bare file name has the empty parent (the current folder).
std::optional<std::string> parent_folder(const std::string& path) {
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return std::nullopt;
  std::string::size_type slash = path.rfind('/', end);
  if (slash == std::string::npos) return std::string();
  std::string::size_type parent_end = path.find_last_not_of('/', slash);
  if (parent_end == std::string::npos) return std::string("/");
  return path.substr(0, parent_end + 1);
}

std::string not_writable(const std::string& folder, int error_number) {
  return "Directory is not writable: " + folder + " (os error " + std::to_string(error_number) + ")";
}

// Creates a file in `folder` and removes it again. An unnamed O_TMPFILE file
// is used where the file system supports it, so nothing planted at the probe
// name can matter; otherwise the named probe file is opened without following
// a link and without blocking on a FIFO. It is not truncated: it is removed
// right away, and truncating would empty whatever a hard link at that name
// points to.
Result<void> probe_folder(const std::string& folder) {
  const std::string open_at = folder.empty() ? std::string(".") : folder;
  int fd = ::open(open_at.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return fail(not_writable(folder, errno));

  std::string probe_path = folder;
  if (!probe_path.empty() && probe_path.back() != '/') probe_path += '/';
  probe_path += kProbeFileName;
  fd = ::open(probe_path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return fail(not_writable(folder, errno));
  ::unlink(probe_path.c_str());  // a failure leaves the file for the next probe
  ::close(fd);
  return {};
}

}  // namespace

Result<void> check_write_permission(const std::string& file_path) {
  struct stat info {};
  if (::stat(file_path.c_str(), &info) != 0) return fail("File does not exist: " + file_path);
  if (::stat(file_path.c_str(), &info) != 0) {
    return fail("Unable to read file metadata: " + file_path + " (os error " + std::to_string(errno) + ")");
  }
  // Read-only means no write bit at all, whoever the caller is.
  if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) {
    return fail("File is read-only and cannot be written: " + file_path);
  }
  std::optional<std::string> folder = parent_folder(file_path);
  if (!folder) return {};
  return probe_folder(*folder);
}
