// Byte sources for the container readers: a buffered file reader (8 KiB) and
// an in-memory reader, behind one small interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "velunari/error.h"

namespace velunari {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to dst.size() bytes into dst; returns how many (0 only at the
  // end of the stream, or for an empty dst) or Io.
  virtual MetaResult<std::size_t> read_some(std::span<std::uint8_t> dst) = 0;
  // Bytes left before the end, when the source knows it. Readers use it to
  // refuse a declared length that cannot be there before allocating.
  virtual std::optional<std::uint64_t> remaining() const { return std::nullopt; }
  // Moves forward n bytes without handing them out; moving past the end is
  // allowed (later reads then see the end). The default reads and drops.
  virtual MetaResult<void> skip(std::uint64_t n);
};

// Reads until dst is full or the stream ends; returns the bytes read.
MetaResult<std::size_t> read_up_to(ByteReader& reader, std::span<std::uint8_t> dst);
// Reads exactly dst.size() bytes; the stream ending first is
// MetaError::unexpected_eof().
MetaResult<void> read_exact(ByteReader& reader, std::span<std::uint8_t> dst);

// Opens `path` with open(2) `flags` (O_CLOEXEC added) only when it names a
// regular file, and never waits on it: the open cannot block on a FIFO or a
// device, and a folder fails with EISDIR, a FIFO, device or socket with
// ENXIO, a path holding a NUL with EINVAL. O_TRUNC truncates only after the
// check. Returns the descriptor (in blocking mode) or Io with the error.
MetaResult<int> open_regular_file(const std::string& path, int flags, unsigned mode = 0);

// A file opened read-only (others may read, write and delete it meanwhile),
// read through an 8 KiB buffer. Move-only; closes on destruction.
class FileReader final : public ByteReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  // Io carrying the system's error when the open fails (callers map a first
  // open with map_open_error).
  static MetaResult<FileReader> open(const std::string& path);

  FileReader(FileReader&& other) noexcept;
  FileReader& operator=(FileReader&& other) noexcept;
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader() override;

  MetaResult<std::size_t> read_some(std::span<std::uint8_t> dst) override;
  std::optional<std::uint64_t> remaining() const override;

  // The file's size now (fstat).
  MetaResult<std::uint64_t> size() const;
  // Seeks instead of reading.
  MetaResult<void> skip(std::uint64_t n) override;
  // Everything from the current position to the end.
  MetaResult<std::vector<std::uint8_t>> read_to_end();
  // The open descriptor, for positioned reads that leave this reader alone.
  int fd() const { return fd_; }

 private:
  explicit FileReader(int fd);
  void close_fd();

  int fd_ = -1;
  std::uint64_t position_ = 0;              // of the next byte handed out
  std::unique_ptr<std::uint8_t[]> buffer_;  // kBufferSize bytes once used, left uninitialised
  std::size_t buffer_begin_ = 0;
  std::size_t buffer_end_ = 0;
};

// Reads a borrowed byte range, which must outlive the reader.
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  MetaResult<std::size_t> read_some(std::span<std::uint8_t> dst) override;
  std::optional<std::uint64_t> remaining() const override { return bytes_.size() - position_; }
  MetaResult<void> skip(std::uint64_t n) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t position_ = 0;
};

}  // namespace velunari
