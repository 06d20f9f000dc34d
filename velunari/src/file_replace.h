// Replacing an image file by a new version written beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "velunari/error.h"

namespace velunari {

// Holds the process-wide lock of one temporary path for as long as it lives.
// Every writer of that path (one image written twice at once, or photo.jpg
// and photo.png sharing photo.tmp_b) takes it before reading the image and
// keeps it until the rename, so no two writers share a temporary file.
class TempPathLock {
 public:
  explicit TempPathLock(const std::string& temp_path);
  ~TempPathLock();
  TempPathLock(const TempPathLock&) = delete;
  TempPathLock& operator=(const TempPathLock&) = delete;

  struct Entry;

 private:
  std::string key_;
  std::shared_ptr<Entry> entry_;
};

// The bytes of an open file from an offset to its end.
struct FileTail {
  int fd;
  std::uint64_t from;
};

// Writes `bytes` to `temp_path`, followed by `tail` when given (copied within
// the kernel where it can), and renames it over `image_path`. The
// temporary path is unlinked first and created exclusively without following
// a link there, gets `mode` (and best effort the owner of the image), is
// fsync'ed and closed before the rename. On failure the temporary file is
// removed and the image is untouched. Io on any failure.
MetaResult<void> replace_file(const std::string& image_path, const std::string& temp_path,
                              std::span<const std::uint8_t> bytes, unsigned mode, unsigned owner,
                              unsigned group, std::optional<FileTail> tail = std::nullopt);

}  // namespace velunari
