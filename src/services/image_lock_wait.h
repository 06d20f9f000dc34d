// Waiting for an image's write lock (velunari's WriteLock) without holding a
// thread: another process or another command may hold it for as long as the
// lock's wait, and a thread held meanwhile would stall other file work.
#pragma once

#include <chrono>
#include <string>

#include "runtime/executors.h"
#include "velunari/write_lock.h"

// A command's wait for an image's lock: from its call (`since`) until
// `deadline`, velunari::write_lock_wait() later.
struct LockWaitSpan {
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point deadline;
};

// The span of a wait whose call is now.
LockWaitSpan write_lock_wait_from_now();

// The lock that a metadata write of the image at `path` takes (that of the
// file it replaces, velunari::join_line_for_write), for a caller whose own
// try found it held. The caller takes its place in the image's line and is
// served in turn: the coroutine sleeps on a timer until the writer before it
// is done, and while a writer of another process holds the lock it tries
// again every WriteLockWaiter::kPoll on the blocking pool (a try never
// waits), until the span's deadline. Errors: those of a try, at once; Locked
// (the path as text) when the deadline passes.
awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_write_lock(std::string path, LockWaitSpan span);

// The same for the lock of `path` itself, a link not followed
// (velunari::WriteLockWaiter::join), as the hash rename takes it.
awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_image_lock(std::string path, LockWaitSpan span);
