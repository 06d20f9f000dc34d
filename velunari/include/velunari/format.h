// The container format of an image, decided by its file name's extension.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velunari/error.h"

namespace velunari {

enum class ImageFormat { Jpeg, Png };

// The final component of `path` (trailing separators and "." components
// ignored); nothing for a path without one or whose final component is "..".
std::optional<std::string_view> path_file_name(std::string_view path);

// The extension of the path's file name: everything after its last dot (empty
// when the name ends in a dot); nothing when the name has no dot, its only
// dot is its first character, or there is no file name. Raw bytes.
std::optional<std::string_view> path_extension(std::string_view path);

// Jpeg for "jpg"/"jpeg", Png for "png" (any case); otherwise
// UnsupportedFormat carrying the lower-cased extension, or "unknown" when
// there is none or it is not valid UTF-8.
MetaResult<ImageFormat> format_from_extension(std::string_view path);

}  // namespace velunari
