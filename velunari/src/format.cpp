/*
 * Chooses an image format from the path's text alone, without opening the file: the last real
 * component gives the name, the name its extension, and the lower-cased extension the format.
 */
#include "velunari/format.h"

#include "velunari/text.h"

namespace velunari {

std::optional<std::string_view> path_file_name(std::string_view path) {
  // The last component that is neither empty (repeated or trailing
  // separators) nor "." (which names the folder itself).
  std::size_t end = path.size();
  while (end > 0) {
    while (end > 0 && path[end - 1] == '/') --end;
    if (end == 0) break;
    std::size_t begin = path.rfind('/', end - 1);
    begin = begin == std::string_view::npos ? 0 : begin + 1;
    std::string_view component = path.substr(begin, end - begin);
    if (component == ".") {
      // For "a/b/." end drops from 5 to 4, and the next pass strips the slash and returns "b".
      end = begin;
      continue;
    }
    // The text alone cannot tell which folder ".." leads to.
    if (component == "..") return std::nullopt;
    return component;
  }
  return std::nullopt;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  auto name = path_file_name(path);
  if (!name) return std::nullopt;
  const std::size_t dot = name->rfind('.');
  // ".png" has no extension, while "a." has an empty one, not nullopt.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name->substr(dot + 1);
}

MetaResult<ImageFormat> format_from_extension(std::string_view path) {
  auto extension = path_extension(path);
  // Bytes that are not UTF-8 stay out of the error text.
  if (!extension || !is_valid_utf8(*extension)) {
    return MetaError::with_text(MetaErrorKind::UnsupportedFormat, "unknown");
  }
  std::string lower = unicode_lower(*extension);
  if (lower == "jpg" || lower == "jpeg") return ImageFormat::Jpeg;
  if (lower == "png") return ImageFormat::Png;
  return MetaError::with_text(MetaErrorKind::UnsupportedFormat, std::move(lower));
}

}  // namespace velunari
