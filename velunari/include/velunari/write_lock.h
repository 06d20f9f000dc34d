// The lock that one image's writers take, in every process, and the names of
// the files a write puts beside the image.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velunari/error.h"

namespace velunari {

// A temporary file's name is the image's with its extension replaced by this.
inline constexpr std::string_view kTempSuffix = ".tmp_b";

// The name of the temporary file that a write of the image named `image_name`
// (a file name, not a path) uses in the image's folder: "photo.jpg" and
// "photo.png" give "photo.tmp_b", "photo" gives "photo.tmp_b". When that name,
// or the lock file's name made from it, would pass the file system's 255-byte
// limit, the stem is cut and a digest of the whole name keeps it apart:
// "<first bytes of the stem>~<16 hex digits>.tmp_b".
std::string temp_file_name(std::string_view image_name);

// The temporary file's path of the image at `image_path`: the same folder,
// temp_file_name of its file name.
std::string temp_path_for(const std::string& image_path);

// The name of the lock file of a temporary file named `temp_name`:
// "." + temp_name + ".lock", beside it. It exists only while a writer holds
// the lock (or after a writer was killed).
std::string lock_file_name(std::string_view temp_name);

// How long WriteLock::acquire waits: 30 s unless set. Set by a program at
// start-up or by a test; safe to call from any thread.
void set_write_lock_wait(std::chrono::milliseconds limit);
std::chrono::milliseconds write_lock_wait();

// Tests only: `hook` (or nothing) runs while a holder lets go, after the
// lock file is gone from its folder and before its lock ends: it stands in
// for a writer that comes just then.
void set_lock_release_hook_for_tests(void (*hook)(const std::string& lock_path));

// Exclusive right to write the image at a path, held by one writer in any
// process. It is an flock on the lock file beside the image, named after the
// image's temporary file, so photo.jpg and photo.png share it as they share
// photo.tmp_b. The lock file survives the rename of a new version over the
// image (a lock on the image itself would stay on the replaced inode). The
// holder removes the lock file before it lets go; a waiter that then finds the
// path naming another file (or none) starts again. Writers of one process also
// take an in-process lock first, so acquire() waits for another writer of
// this process without polling; a caller that must not hold a thread while it
// waits tries (try_acquire) on a timer of its own instead. Move-only;
// releases on destruction, on any thread.
class WriteLock {
 public:
  // Waits for the lock of the image at `image_path` (the path as given: a
  // link is not followed): at most write_lock_wait() from the call, in this
  // process's queue and on another process's lock together.
  // Errors: Locked (path text) when another writer holds it longer; Io at
  // once when the lock file cannot be created or opened (a missing or
  // read-only folder, a link or something not a regular file under its name).
  static MetaResult<WriteLock> acquire(const std::string& image_path);
  // The lock if no writer holds it now, else nullopt; never waits. Errors as
  // acquire.
  static MetaResult<std::optional<WriteLock>> try_acquire(const std::string& image_path);
  // try_acquire by the temporary file's path (temp_path_for of the image),
  // for a leftover whose image is gone.
  static MetaResult<std::optional<WriteLock>> try_acquire_temp(const std::string& temp_path);

  // The temporary path the lock guards (temp_path_for of the image, as
  // given). REQUIRES: not moved from.
  const std::string& temp_path() const;

  WriteLock(WriteLock&&) noexcept;
  WriteLock& operator=(WriteLock&&) noexcept;
  ~WriteLock();

  struct State;

 private:
  explicit WriteLock(std::unique_ptr<State> state);
  static MetaResult<std::optional<WriteLock>> take(const std::string& temp_path, bool wait);
  std::unique_ptr<State> state_;
};

}  // namespace velunari
