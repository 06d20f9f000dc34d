// remove_abandoned_temp_files: the temporary files of killed writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "velunari/format.h"
#include "velunari/metadata_io.h"
#include "velunari/png.h"
#include "velunari/write_lock.h"

namespace velunari {
namespace {

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A file our writer made and did not finish: a regular file (a link is not
// followed) with no other name, ours, and holding what a write starts with
// (a JPEG's SOI or the PNG signature), or nothing yet. Anything else under
// the name is somebody's own file.
bool looks_like_our_leftover(int folder_fd, const char* name, struct stat& named) {
  if (::fstatat(folder_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISREG(named.st_mode) || named.st_nlink != 1 || named.st_uid != ::geteuid()) return false;
  const int fd = ::openat(folder_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat opened {};
  std::array<std::uint8_t, PNG_SIGNATURE.size()> start{};
  const bool same = ::fstat(fd, &opened) == 0 && same_file(opened, named);
  const ssize_t got = same ? ::pread(fd, start.data(), start.size(), 0) : -1;
  ::close(fd);
  if (got < 0) return false;
  if (got == 0) return true;
  const bool jpeg = got >= 2 && start[0] == 0xFF && start[1] == 0xD8;
  const bool png = static_cast<std::size_t>(got) == start.size() && start == PNG_SIGNATURE;
  return jpeg || png;
}

}  // namespace

std::size_t remove_abandoned_temp_files(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return 0;
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> images;
  std::unordered_set<std::string> names;
  while (const dirent* entry = ::readdir(listing.get())) {
    std::string name = entry->d_name;
    if (format_from_extension(name)) images.push_back(name);
    names.insert(std::move(name));
  }
  // A temporary or lock file counts only beside an image whose write names
  // it; photo.jpg and photo.png share one, taken once.
  std::map<std::string, std::string> temp_owner;
  for (const std::string& image : images) {
    const std::string temp = temp_file_name(image);
    if (names.contains(temp) || names.contains(lock_file_name(temp))) temp_owner.emplace(temp, image);
  }

  const int folder_fd = ::dirfd(listing.get());
  std::size_t removed = 0;
  for (const auto& [temp, image] : temp_owner) {
    struct stat image_info {};
    if (::fstatat(folder_fd, image.c_str(), &image_info, AT_SYMLINK_NOFOLLOW) != 0 ||
        S_ISDIR(image_info.st_mode)) {
      continue;
    }
    // The writer takes this lock before it creates its temporary file and
    // keeps it past the rename: while we hold it, no write owns the file.
    auto lock = WriteLock::try_acquire(prefix + image);
    if (!lock || !*lock) continue;
    struct stat named {};
    if (!looks_like_our_leftover(folder_fd, temp.c_str(), named)) continue;
    struct stat now {};
    if (::fstatat(folder_fd, temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, named) &&
        ::unlinkat(folder_fd, temp.c_str(), 0) == 0) {
      ++removed;
    }
    // A killed writer's lock file goes as the lock is let go.
  }
  return removed;
}

}  // namespace velunari
