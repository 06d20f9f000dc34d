/*
 * Reads bytes from a file descriptor or a block of memory through read_some, on which the generic
 * skip, read_up_to and read_exact are built. Zero from read_some for a non-empty request means the
 * end, while a short count is normal, so callers loop. FileReader keeps a buffer in front of its
 * descriptor: position_ counts bytes delivered or skipped, and the kernel's offset runs ahead of
 * it by whatever is still buffered.
 */
#include "velunari/byte_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velunari {

// Reads and discards in steps of at most 4096 bytes: 10000 goes as 4096, 4096 and 1808 when no
// read is short. Reaching the end early still counts as success, so the result does not tell
// whether all n bytes were there.
MetaResult<void> ByteReader::skip(std::uint64_t n) {
  std::uint8_t scratch[4096];
  while (n > 0) {
    auto got =
        read_some(std::span(scratch, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof scratch))));
    if (!got) return std::move(got).error();
    if (*got == 0) return {};
    n -= *got;
  }
  return {};
}

MetaResult<std::size_t> read_up_to(ByteReader& reader, std::span<std::uint8_t> dst) {
  std::size_t total = 0;
  while (total < dst.size()) {
    auto got = reader.read_some(dst.subspan(total));
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    total += *got;
  }
  return total;
}

// On unexpected_eof the bytes that did arrive are already consumed and stand at the front of dst.
MetaResult<void> read_exact(ByteReader& reader, std::span<std::uint8_t> dst) {
  auto got = read_up_to(reader, dst);
  if (!got) return std::move(got).error();
  if (*got < dst.size()) return MetaError::unexpected_eof();
  return {};
}

MetaResult<int> open_regular_file(const std::string& path, int flags, unsigned mode) {
  // c_str() would end at an embedded NUL and open a different, shorter path.
  if (path.find('\0') != std::string::npos) return MetaError::from_errno(EINVAL);
  const bool truncate = (flags & O_TRUNC) != 0;
  // O_TRUNC is held back until the file proves to be a regular one. O_NONBLOCK keeps the open from
  // hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), (flags & ~O_TRUNC) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, mode);
  if (fd < 0) return MetaError::from_errno(errno);
  // The error arrives by value, read from errno before close can overwrite it.
  auto refuse = [fd](int error) {
    ::close(fd);
    return MetaError::from_errno(error);
  };
  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse(errno);
  if (S_ISDIR(info.st_mode)) return refuse(EISDIR);
  if (!S_ISREG(info.st_mode)) return refuse(ENXIO);
  // The non-blocking mode was only for the open, so it is taken off again before the descriptor is
  // handed out.
  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) return refuse(errno);
  if (truncate && ::ftruncate(fd, 0) != 0) return refuse(errno);
  return fd;
}

MetaResult<FileReader> FileReader::open(const std::string& path) {
  auto fd = open_regular_file(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  return FileReader(*fd);
}

FileReader::FileReader(int fd) : fd_(fd) {}

// The source is left with -1 and an empty buffer range, so its destructor closes nothing and the
// descriptor has one owner.
FileReader::FileReader(FileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      position_(other.position_),
      buffer_(std::move(other.buffer_)),
      buffer_begin_(other.buffer_begin_),
      buffer_end_(other.buffer_end_) {
  other.buffer_begin_ = other.buffer_end_ = 0;
}

FileReader& FileReader::operator=(FileReader&& other) noexcept {
  if (this != &other) {
    close_fd();
    fd_ = std::exchange(other.fd_, -1);
    position_ = other.position_;
    buffer_ = std::move(other.buffer_);
    buffer_begin_ = other.buffer_begin_;
    buffer_end_ = other.buffer_end_;
    other.buffer_begin_ = other.buffer_end_ = 0;
  }
  return *this;
}

FileReader::~FileReader() { close_fd(); }

void FileReader::close_fd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

MetaResult<std::size_t> FileReader::read_some(std::span<std::uint8_t> dst) {
  if (dst.empty()) return std::size_t{0};
  if (buffer_begin_ == buffer_end_) {
    // Large reads bypass the buffer.
    if (dst.size() >= kBufferSize) {
      while (true) {
        const ssize_t n = ::read(fd_, dst.data(), dst.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return MetaError::from_errno(errno);
        position_ += static_cast<std::size_t>(n);
        return static_cast<std::size_t>(n);
      }
    }
    // Allocated on the first small read, so a reader that only makes large ones never pays for it.
    if (!buffer_) buffer_.reset(new std::uint8_t[kBufferSize]);
    while (true) {
      const ssize_t n = ::read(fd_, buffer_.get(), kBufferSize);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return MetaError::from_errno(errno);
      buffer_begin_ = 0;
      buffer_end_ = static_cast<std::size_t>(n);
      break;
    }
    if (buffer_end_ == 0) return std::size_t{0};
  }
  const std::size_t n = std::min(dst.size(), buffer_end_ - buffer_begin_);
  std::memcpy(dst.data(), buffer_.get() + buffer_begin_, n);
  buffer_begin_ += n;
  position_ += n;
  return n;
}

// Counts from position_, so bytes buffered but not yet delivered are included. A file that has
// shrunk below the position gives 0 instead of wrapping around.
std::optional<std::uint64_t> FileReader::remaining() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const auto size = static_cast<std::uint64_t>(st.st_size);
  return size > position_ ? size - position_ : 0;
}

MetaResult<std::uint64_t> FileReader::size() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return MetaError::from_errno(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

MetaResult<void> FileReader::skip(std::uint64_t n) {
  const std::uint64_t buffered = buffer_end_ - buffer_begin_;
  if (n <= buffered) {
    buffer_begin_ += static_cast<std::size_t>(n);
    position_ += n;
    return {};
  }
  // Based on position_, not the kernel's offset. At position 100 with 50 bytes buffered the kernel
  // stands at 150; skip(80) must land on 180, where a relative seek would reach 230.
  const std::uint64_t target = position_ + n;
  // Seeking beyond the end of a regular file succeeds; only the next read shows it, by returning
  // 0.
  if (::lseek(fd_, static_cast<off_t>(target), SEEK_SET) < 0) return MetaError::from_errno(errno);
  buffer_begin_ = buffer_end_ = 0;
  position_ = target;
  return {};
}

MetaResult<std::vector<std::uint8_t>> FileReader::read_to_end() {
  std::vector<std::uint8_t> out;
  // The size is only a reservation; the loop runs to the real end, so a file that grows or shrinks
  // meanwhile is still read properly.
  if (auto left = remaining()) out.reserve(static_cast<std::size_t>(*left));
  std::uint8_t chunk[65536];
  while (true) {
    auto got = read_some(std::span(chunk, sizeof chunk));
    if (!got) return std::move(got).error();
    if (*got == 0) break;
    out.insert(out.end(), chunk, chunk + *got);
  }
  return out;
}

MetaResult<std::size_t> MemoryReader::read_some(std::span<std::uint8_t> dst) {
  const std::size_t n = std::min(dst.size(), bytes_.size() - position_);
  if (n > 0) std::memcpy(dst.data(), bytes_.data() + position_, n);
  position_ += n;
  return n;
}

// Clamping keeps position_ within bytes_.size(), without which the subtraction here and in
// read_some would wrap.
MetaResult<void> MemoryReader::skip(std::uint64_t n) {
  position_ += static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - position_));
  return {};
}

}  // namespace velunari
