// remove_abandoned_temp_files: the temporary files of killed writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "file_replace.h"
#include "velunari/byte_reader.h"
#include "velunari/metadata_io.h"

namespace velunari {

std::size_t remove_abandoned_temp_files(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return 0;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> candidates;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix)) {
      candidates.push_back(prefix + std::string(name));
    }
  }
  listing.reset();

  std::size_t removed = 0;
  for (const std::string& path : candidates) {
    // A writer of this process holds its path lock from read to rename.
    TempPathLock in_process(path, std::try_to_lock);
    if (!in_process.owns()) continue;
    // Only a regular file, and a FIFO planted under the name cannot hold the
    // import up.
    auto opened_fd = open_regular_file(path, O_RDONLY | O_NOFOLLOW);
    if (!opened_fd) continue;
    const int fd = *opened_fd;
    struct stat opened {};
    struct stat named {};
    // A writer of another process holds the file's flock until its rename.
    const bool abandoned = ::fstat(fd, &opened) == 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
                           ::lstat(path.c_str(), &named) == 0 &&
                           named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
    if (abandoned && ::unlink(path.c_str()) == 0) ++removed;
    ::close(fd);
  }
  return removed;
}

}  // namespace velunari
