// remove_abandoned_temp_files: the temporary files of killed writes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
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

// A writer's lock file with nothing else left of its write: empty, a
// regular file with one name, ours.
bool looks_like_our_lock_file(int folder_fd, const std::string& name) {
  struct stat named {};
  return ::fstatat(folder_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
         named.st_nlink == 1 && named.st_uid == ::geteuid() && named.st_size == 0;
}

// Whether `name` is a temporary name our writer could have made: a stem
// before the suffix.
bool is_temp_name(std::string_view name) {
  return name.size() > kTempSuffix.size() && name.ends_with(kTempSuffix);
}

// The temporary name that the file named `name` stands beside when
// `name_of` (lock_file_name or waiting_file_name) names it, or empty.
std::string temp_name_beside(std::string_view name, std::string (*name_of)(std::string_view)) {
  const std::string around = name_of("");  // "." + temp name + suffix
  if (name.size() <= around.size() || !name.starts_with(around.substr(0, 1)) ||
      !name.ends_with(around.substr(1))) {
    return {};
  }
  const std::string_view temp = name.substr(1, name.size() - around.size());
  return is_temp_name(temp) ? std::string(temp) : std::string();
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
  const int folder_fd = ::dirfd(listing.get());

  // A temporary name that an entry of the folder named like an image would
  // write through belongs to that entry (photo.jpg and photo.png share one,
  // taken once); an entry that is a folder is no image, and what stands
  // under its temporary name is left alone.
  std::map<std::string, std::string> temp_owner;
  for (const std::string& image : images) temp_owner.emplace(temp_file_name(image), image);
  std::set<std::string> leftovers;
  for (const auto& [temp, image] : temp_owner) {
    if (!names.contains(temp) && !names.contains(lock_file_name(temp)) &&
        !names.contains(waiting_file_name(temp)))
      continue;
    struct stat image_info {};
    if (::fstatat(folder_fd, image.c_str(), &image_info, AT_SYMLINK_NOFOLLOW) == 0 &&
        !S_ISDIR(image_info.st_mode)) {
      leftovers.insert(temp);
    }
  }
  // The write of an image that has since been renamed, moved or deleted
  // left its files under a name no entry claims. A lone lock file counts
  // only as the empty file a writer makes.
  for (const std::string& name : names) {
    if (is_temp_name(name) && !temp_owner.contains(name)) leftovers.insert(name);
    const std::string temp = temp_name_beside(name, lock_file_name);
    if (!temp.empty() && !temp_owner.contains(temp) &&
        (names.contains(temp) || looks_like_our_lock_file(folder_fd, name)))
      leftovers.insert(temp);
    // A killed waiter's marker: the lock's take removes it once it lapsed.
    const std::string waited = temp_name_beside(name, waiting_file_name);
    if (!waited.empty()) leftovers.insert(waited);
  }

  std::size_t removed = 0;
  for (const std::string& temp : leftovers) {
    // The writer takes this lock before it creates its temporary file and
    // keeps it past the rename: while we hold it, no write owns the file.
    // Never waited for: a live write keeps its file.
    auto lock = WriteLock::try_acquire_temp(prefix + temp);
    if (!lock || !*lock) continue;
    if (!names.contains(temp)) continue;
    struct stat named {};
    if (!looks_like_our_leftover(folder_fd, temp.c_str(), named)) continue;
    struct stat now {};
    if (::fstatat(folder_fd, temp.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && same_file(now, named) &&
        ::unlinkat(folder_fd, temp.c_str(), 0) == 0) {
      ++removed;
    }
    // A killed writer's lock file goes as the lock is let go, and the take
    // removed a lapsed marker.
  }
  return removed;
}

}  // namespace velunari
