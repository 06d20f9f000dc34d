/*
 * Builds the library's error values and turns them into text. Io errors hold a std::error_code,
 * either an errno value in the system category or the end-of-data code of a private category,
 * while with_text errors hold a string and an empty code. map_open_error sorts a failed open into
 * a more telling kind where it can.
 */
#include "velunari/error.h"

#include <cerrno>
#include <cstring>

namespace velunari {
namespace {

class VelunariIoCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "velunari.io"; }
  std::string message(int) const override { return "unexpected end of file"; }
};

}  // namespace

// Error categories compare by address, so every caller must get this one static object.
const std::error_category& velunari_io_category() {
  static const VelunariIoCategory category;
  return category;
}

MetaError MetaError::io(std::error_code error) { return MetaError(MetaErrorKind::Io, {}, error); }

// The code is 1 because an error_code of value 0 tests as no error.
MetaError MetaError::unexpected_eof() { return io(std::error_code(1, velunari_io_category())); }

MetaError MetaError::from_errno(int errno_value) {
  return io(std::error_code(errno_value, std::system_category()));
}

MetaError MetaError::with_text(MetaErrorKind kind, std::string text) {
  return MetaError(kind, std::move(text), {});
}

std::string_view meta_error_kind_name(MetaErrorKind kind) {
  switch (kind) {
    case MetaErrorKind::Io:
      return "Io";
    case MetaErrorKind::Locked:
      return "Locked";
    case MetaErrorKind::TooShort:
      return "TooShort";
    case MetaErrorKind::PermissionDenied:
      return "PermissionDenied";
    case MetaErrorKind::NotFound:
      return "NotFound";
    case MetaErrorKind::InvalidJpeg:
      return "InvalidJpeg";
    case MetaErrorKind::InvalidPng:
      return "InvalidPng";
    case MetaErrorKind::UnsupportedFormat:
      return "UnsupportedFormat";
    case MetaErrorKind::Exif:
      return "Exif";
    case MetaErrorKind::Decompression:
      return "Decompression";
    case MetaErrorKind::TooLarge:
      return "TooLarge";
  }
  return "Unknown";
}

// Io takes its text from the code, other kinds from text_, as in "Locked: photo.jpg".
std::string MetaError::describe() const {
  std::string out(meta_error_kind_name(kind_));
  out += ": ";
  if (kind_ == MetaErrorKind::Io) {
    out += io_.message();
  } else {
    out += text_;
  }
  return out;
}

MetaError map_open_error(std::error_code error, std::string_view path) {
  // Values mean errno numbers only in these two categories. Without the check, unexpected_eof's
  // code 1 would pass for EPERM on Linux and come out as PermissionDenied.
  if (error.category() == std::system_category() || error.category() == std::generic_category()) {
    const int code = error.value();
    if (code == ENOENT || code == ENOTDIR) {
      return MetaError::with_text(MetaErrorKind::NotFound, std::string(path));
    }
    if (code == EACCES || code == EPERM) {
      return MetaError::with_text(MetaErrorKind::PermissionDenied, std::string(path));
    }
  }
  // No errno is tested for a lock, so the message text decides, whatever the category.
  const std::string message = error.message();
  if (message.find("locked") != std::string::npos || message.find("Locked") != std::string::npos) {
    return MetaError::with_text(MetaErrorKind::Locked, std::string(path));
  }
  return MetaError::io(error);
}

}  // namespace velunari
