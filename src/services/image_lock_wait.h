// Waiting for an image's write lock (velunari's WriteLock) without holding a
// thread: another process or another command may hold it for as long as the
// lock's wait, and a thread held meanwhile would stall other file work.
#pragma once

#include <chrono>
#include <string>

#include "runtime/executors.h"
#include "velunari/write_lock.h"

using LockDeadline = std::chrono::steady_clock::time_point;

// The end of a wait that starts now: velunari::write_lock_wait() from now.
LockDeadline write_lock_deadline();

// The lock that a metadata write of the image at `path` takes (that of the
// file it replaces, velunari::try_lock_for_write), for a caller whose own try
// found it held. The coroutine sleeps on a timer and tries again on the
// blocking pool (a try never waits), with a back-off of at most a few tens of
// milliseconds, until `deadline`. Errors: those of a try, at once; Locked
// (the path as text) when the deadline passes.
awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_write_lock(std::string path,
                                                                         LockDeadline deadline);

// The same for the lock of `path` itself, a link not followed
// (velunari::WriteLock::try_acquire), as the hash rename takes it.
awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_image_lock(std::string path,
                                                                         LockDeadline deadline);
