// Reading a small file that the user's account keeps (the store file, the
// token file) the way images are read: only a regular file, a link followed
// to one; opened with a call that cannot block, so a FIFO or a device in its
// place is refused at once; and never more than a fixed number of bytes.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

struct SmallFileRead {
  enum class Kind {
    kRead,          // `bytes` holds the whole file
    kMissing,       // its attributes cannot be read (no such file, ...)
    kDirectory,     // a folder stands there
    kNotRegular,    // a FIFO, device or socket: never opened for reading
    kTooLarge,      // larger than the limit: not read
    kOpenFailed,    // `error` holds the system's text
    kReadFailed,    // `error` holds the system's text
  };
  Kind kind = Kind::kMissing;
  std::string bytes;
  std::string error;
};

SmallFileRead read_small_file(const std::filesystem::path& path, std::size_t limit);
