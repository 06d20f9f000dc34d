// MetaError: the one error type of every metadata operation, and
// MetaResult<T>, a value or a MetaError.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

namespace velunari {

enum class MetaErrorKind {
  Io,                 // carries the operating system's error (io_error())
  Locked,             // carries the image path as text
  TooShort,           // carries the image path as text
  PermissionDenied,   // carries the image path as text
  NotFound,           // carries the image path as text
  InvalidJpeg,        // carries a message
  InvalidPng,         // carries a message
  UnsupportedFormat,  // carries the lower-cased extension or "unknown"
  Exif,               // carries a message
  Decompression,      // carries a message
  TooLarge,           // carries a message: a value of the write cannot be stored within the format's
                      // or the reader's limits
};

class MetaError {
 public:
  static MetaError io(std::error_code error);
  // Io for a stream that ended before the bytes the format requires.
  static MetaError unexpected_eof();
  // Io from an errno value.
  static MetaError from_errno(int errno_value);
  // Every variant but Io: kind plus its text.
  static MetaError with_text(MetaErrorKind kind, std::string text);

  MetaErrorKind kind() const { return kind_; }
  // The carried text (path, message or extension). Empty for Io.
  const std::string& text() const { return text_; }
  // The carried operating-system error. REQUIRES: kind() == Io.
  const std::error_code& io_error() const { return io_; }

  // Diagnostic form such as "InvalidJpeg: Missing SOI marker". No caller
  // shows it to the user.
  std::string describe() const;

  bool operator==(const MetaError& other) const = default;

 private:
  MetaError(MetaErrorKind kind, std::string text, std::error_code io)
      : kind_(kind), text_(std::move(text)), io_(io) {}

  MetaErrorKind kind_;
  std::string text_;
  std::error_code io_;
};

// Name of a kind, as used by describe() ("Io", "NotFound", ...).
std::string_view meta_error_kind_name(MetaErrorKind kind);

// The error category of MetaError::unexpected_eof(); its message is
// "unexpected end of file".
const std::error_category& velunari_io_category();

// Maps a failed first open of an image to its MetaError: NotFound for a
// missing file or folder on the path, PermissionDenied for access denied,
// Locked when the system's message contains "locked" or "Locked", else Io.
// `path` is the image path as the caller gave it (rendered as UTF-8 text).
MetaError map_open_error(std::error_code error, std::string_view path);

template <typename T>
class [[nodiscard]] MetaResult {
 public:
  MetaResult(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  MetaResult(MetaError error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // REQUIRES: ok()
  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // REQUIRES: !ok()
  const MetaError& error() const& { return std::get<1>(state_); }
  MetaError&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, MetaError> state_;
};

template <>
class [[nodiscard]] MetaResult<void> {
 public:
  MetaResult() = default;
  MetaResult(MetaError error) : error_(std::move(error)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  // REQUIRES: !ok()
  const MetaError& error() const& { return *error_; }
  MetaError&& error() && { return std::move(*error_); }

 private:
  std::optional<MetaError> error_;
};

}  // namespace velunari
