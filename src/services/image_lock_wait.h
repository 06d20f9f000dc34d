// Waiting for an image's write lock (velunari's WriteLock) without holding a
// thread: another process or another command may hold it for as long as the
// lock's wait, and a thread held meanwhile would stall other file work.
#pragma once

#include <string>

#include "runtime/executors.h"
#include "velunari/write_lock.h"

// The lock that a metadata write of the image at `path` takes (that of the
// file it replaces, velunari::try_lock_for_write). While another writer holds
// it the coroutine sleeps on a timer and tries again (with a back-off of at
// most a few tens of milliseconds), for at most velunari::write_lock_wait()
// counted from this call. Errors: those of the try, at once; Locked (the path
// as text) when the wait runs out.
awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_write_lock(std::string path);

// The same for the lock of `path` itself, a link not followed
// (velunari::WriteLock::try_acquire), as the hash rename takes it.
awaitable<velunari::MetaResult<velunari::WriteLock>> wait_for_image_lock(std::string path);
