// Replacing an image file by a new version written beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velunari/error.h"

namespace velunari {

// A temporary file's name is the image's with its extension replaced by this.
inline constexpr std::string_view kTempSuffix = ".tmp_b";

// Holds the process-wide lock of one temporary path for as long as it lives.
// Every writer of that path (one image written twice at once, or photo.jpg
// and photo.png sharing photo.tmp_b) takes it before reading the image and
// keeps it until the rename, so no two writers share a temporary file.
class TempPathLock {
 public:
  explicit TempPathLock(const std::string& temp_path);
  // Takes the lock only if no writer holds it; see owns().
  TempPathLock(const std::string& temp_path, std::try_to_lock_t);
  ~TempPathLock();
  bool owns() const { return owns_; }
  TempPathLock(const TempPathLock&) = delete;
  TempPathLock& operator=(const TempPathLock&) = delete;

  struct Entry;

 private:
  void join();

  std::string key_;
  std::shared_ptr<Entry> entry_;
  bool owns_ = false;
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
// fsync'ed and renamed; it holds an exclusive flock from its creation until
// after the rename, so remove_abandoned_temp_files never takes a file that a
// write still owns. On failure the temporary file is removed and the image is
// untouched. Io on any failure.
MetaResult<void> replace_file(const std::string& image_path, const std::string& temp_path,
                              std::span<const std::uint8_t> bytes, unsigned mode, unsigned owner,
                              unsigned group, std::optional<FileTail> tail = std::nullopt);

}  // namespace velunari
