// Replacing an image file by a new version written beside it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "velunari/error.h"
#include "velunari/write_lock.h"

namespace velunari {

// The device and inode of a file: what a path named when the write read it.
struct FileIdentity {
  std::uint64_t device;
  std::uint64_t inode;
};

// The bytes of an open file from an offset to its end.
struct FileTail {
  int fd;
  std::uint64_t from;
};

// Writes `bytes` to `temp_path`, followed by `tail` when given (copied within
// the kernel where it can), and renames it over `image_path`.
// REQUIRES: the caller holds the image's WriteLock, so no other writer uses
// `temp_path`. Whatever stands at the temporary path (a leftover, a planted
// link) is unlinked; the file is created exclusively without following a
// link, gets `mode` (and best effort the owner of the image) and is fsync'ed.
// Right before the rename `image_path` must still name the file `read` (the
// one the new version was made from): a file another program put there
// meanwhile is left alone and the write fails (NotFound when nothing stands
// there, else Io ESTALE). On failure the temporary file is removed and the
// image is untouched; Io on any other failure (EFBIG past a file-size limit).
MetaResult<void> replace_file(const std::string& image_path, const std::string& temp_path,
                              std::span<const std::uint8_t> bytes, unsigned mode, unsigned owner,
                              unsigned group, FileIdentity read, std::optional<FileTail> tail = std::nullopt);

// The kernel copy that replace_file tries first for a tail, with the
// signature of copy_file_range(2). Tests put in one that refuses, as some
// file systems do, to reach the copy by reading and writing; nullptr puts
// the system's back. Not for use while writes run.
using CopyFileRange = ssize_t (*)(int in_fd, off_t* in_offset, int out_fd, off_t* out_offset,
                                  std::size_t length, unsigned flags);
void set_copy_file_range_for_tests(CopyFileRange copy);

}  // namespace velunari
