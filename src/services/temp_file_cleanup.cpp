/*
 * Deletes files whose names end in a fixed suffix, either the one beside a given image or the
 * matches directly inside a folder, and reports the outcome as JSON. The two functions share only
 * the suffix and keep no state between calls.
 */
#include "services/temp_file_cleanup.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string_view>

#include "utils/os_error.h"
#include "utils/utf8.h"

namespace {

constexpr std::string_view kSuffix = "_exiftool_temp";

bool ends_with_suffix(std::string_view name) {
  return name.size() >= kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

}  // namespace

Result<json> delete_companion_temp_file(const std::string& image_path) {
  const std::string target = image_path + std::string(kSuffix);
  struct stat info {};
  // lstat does not follow a symbolic link, so a dangling link under this name still counts as
  // present, and unlink then removes the link itself.
  if (::lstat(target.c_str(), &info) != 0) return json{{"code", "FILE_NOT_FOUND"}, {"success", false}};
  if (::unlink(target.c_str()) != 0) return fail(os_error_text(errno));
  return json{{"code", "FILE_DELETE_SUCCESS"}, {"success", true}};
}

Result<json> delete_folder_temp_files(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
  if (!listing) return fail(os_error_text(errno));
  const int folder_fd = ::dirfd(listing.get());
  int32_t count = 0;
  while (const dirent* entry = ::readdir(listing.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !ends_with_suffix(name) || !is_valid_utf8(name)) continue;
    // Names resolve against the open directory, so the sweep stays in it even if the folder is
    // renamed meanwhile. With flag 0 a subdirectory is not removed and goes uncounted.
    if (::unlinkat(folder_fd, entry->d_name, 0) == 0) ++count;
  }
  if (count > 0) return json{{"code", "TEMP_FILES_DELETED"}, {"count", count}, {"success", true}};
  return json{{"code", "TEMP_FILES_DELETED_0"}, {"count", 0}, {"success", true}};
}
