// The lock that one image's writers take, in every process, and the names of
// the files a write puts beside the image.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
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

// The name of the waiting marker beside the lock file of a temporary file
// named `temp_name`: "." + temp_name + ".wait", as long as the lock file's
// name. It stands while writers of some processes wait for that lock and
// holds, for each such process, since when its first writer waits; writers
// that came later, in any process, let those go first. An entry its writer
// stops renewing (killed, stopped) counts for nothing after a couple of
// seconds.
std::string waiting_file_name(std::string_view temp_name);

// Exclusive right to write the image at a path, held by one writer in any
// process. It is an flock on the lock file beside the image, named after the
// image's temporary file, so photo.jpg and photo.png share it as they share
// photo.tmp_b. The lock file survives the rename of a new version over the
// image (a lock on the image itself would stay on the replaced inode). The
// holder removes the lock file before it lets go; a waiter that then finds the
// path naming another file (or none) starts again.
//
// Writers take an image's lock in the order they came: those of one process
// wait in one line per image (WriteLockWaiter), in which only the first
// tries the lock, and a writer of another process that has waited longer
// (its waiting marker) goes before anyone of this process that came later.
// A try never overtakes a line or an older marker. Move-only; releases on
// destruction, on any thread.
class WriteLock {
 public:
  // Waits for the lock of the image at `image_path` (the path as given: a
  // link is not followed) in the image's line, holding its thread: at most
  // write_lock_wait() from the call.
  // Errors: Locked (path text) when other writers hold it longer; Io at
  // once when the lock file cannot be created or opened (a missing or
  // read-only folder, a link or something not a regular file under its name).
  static MetaResult<WriteLock> acquire(const std::string& image_path);
  // The lock if no writer holds it now nor waits for it, else nullopt;
  // never waits. Errors as acquire.
  static MetaResult<std::optional<WriteLock>> try_acquire(const std::string& image_path);
  // try_acquire by the temporary file's path (temp_path_for of the image),
  // for a leftover whose image is gone.
  static MetaResult<std::optional<WriteLock>> try_acquire_temp(const std::string& temp_path);

  // How many writers of this process wait in the line of the image at
  // `image_path` now (for tests and diagnostics).
  static std::size_t waiting_for(const std::string& image_path);

  // The temporary path the lock guards (temp_path_for of the image, as
  // given). REQUIRES: not moved from.
  const std::string& temp_path() const;

  WriteLock(WriteLock&&) noexcept;
  WriteLock& operator=(WriteLock&&) noexcept;
  ~WriteLock();

  struct State;

 private:
  friend class WriteLockWaiter;
  explicit WriteLock(std::unique_ptr<State> state);
  static MetaResult<std::optional<WriteLock>> take(const std::string& temp_path);
  std::unique_ptr<State> state_;
};

// One writer's place in this process's line for an image's lock, from
// join() until it takes the lock or goes (destruction). It holds no thread:
// the caller tries when woken or on a timer of its own. Move-only.
class WriteLockWaiter {
 public:
  // How often the first of a line tries again while a writer of another
  // process holds the lock: that holder's release is not signalled here.
  static constexpr std::chrono::milliseconds kPoll{20};

  // Joins the back of the line of the image at `image_path` (a link is not
  // followed). `since`: when the writer's wait began (its call), which
  // orders it among the writers of other processes. `wake` is called, on
  // any thread and with this library's line lock held (so it must not call
  // back into it), whenever this waiter may take the lock: when it comes to
  // the front and when a writer of this process lets the lock go while it
  // is at the front. Errors: Io for a path that holds a NUL.
  static MetaResult<WriteLockWaiter> join(const std::string& image_path,
                                          std::chrono::system_clock::time_point since,
                                          std::function<void()> wake);

  // Whether this waiter is at the front of its line now.
  bool at_front() const;

  // The lock, when this waiter is at the front, nobody holds the lock, and
  // no writer of another process has waited longer; the waiter then leaves
  // the line. Else nullopt. A waiter at the front marks at every try that
  // this process waits (its entry in the waiting marker, waiting_file_name).
  // Never waits. Errors as WriteLock::try_acquire.
  MetaResult<std::optional<WriteLock>> try_take();

  WriteLockWaiter(WriteLockWaiter&&) noexcept;
  WriteLockWaiter& operator=(WriteLockWaiter&&) noexcept;
  // Leaves the line (waking the next) and removes its own marker.
  ~WriteLockWaiter();

  struct Impl;

 private:
  explicit WriteLockWaiter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace velunari
