/*
 * Walks a directory entry by entry and tests the name before the file: the extension check needs
 * only the string, so stat runs just for entries that could be images. A rejected entry is skipped
 * silently; only a failed opendir becomes an error.
 */
#include "services/folder_scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "utils/os_error.h"
#include "utils/utf8.h"

namespace {

bool is_image_extension(const std::optional<std::string>& extension) {
  if (!extension || !is_valid_utf8(*extension)) return false;
  std::string lower = *extension;
  for (char& c : lower) {
    // Folding just A to Z keeps the match independent of the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "jpg" || lower == "jpeg" || lower == "png";
}

}  // namespace

std::optional<std::string> file_name_extension(const std::string& name) {
  if (name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

Result<std::vector<std::string>> scan_image_folder(const std::string& folder) {
  std::unique_ptr<DIR, int (*)(DIR*)> listing(opendir(folder.c_str()), closedir);
  if (!listing) return fail(os_error_text(errno));
  // Adds a slash only where one is missing, so "/a" and "/a/" both give "/a/x.png".
  const std::string prefix = folder.empty() || folder.back() == '/' ? folder : folder + "/";
  std::vector<std::string> images;
  // readdir failures end the listing; entries read so far are kept.
  while (const dirent* entry = readdir(listing.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!is_image_extension(file_name_extension(name))) continue;
    std::string path = prefix + name;
    if (!is_valid_utf8(path)) continue;
    struct stat info {};
    // A dangling link, or a file removed since readdir, fails stat and is skipped.
    if (stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    images.push_back(std::move(path));
  }
  return images;
}
