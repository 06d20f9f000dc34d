// Pointers in a JPEG's Exif block that count from the start of the file
// rather than from the block's TIFF header, and how a rewrite keeps them
// pointing at their bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace velunari {

// Where a rewrite put a run of the old file's bytes: old [from, to) begins at
// `at` in the new file. `rebuilt`: a rebuilt Exif block, whose old bytes
// mostly keep their place in the block; a pointer into it follows only where
// the bytes it names are still there.
struct MovedBytes {
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::uint64_t at = 0;
  bool rebuilt = false;
};

// The offset, in the Exif block `block`, of the value field of a pointer
// counted from the file's start: Canon's original decision data (maker-note
// tag 0x0083, one LONG) in a block whose Make begins with "Canon". Nothing
// when the block holds none.
std::optional<std::size_t> file_offset_pointer_field(std::span<const std::uint8_t> block);

// Points the file-relative pointer of the new file's Exif block (its bytes
// at `block_at` in `file`, `block_size` long) at where the bytes it named in
// `old_file` went (by `moved`). Left as it is when they stayed, when they
// were not carried over, or when they lie beyond both what is known of the
// old file and the runs copied unchanged. `old_file` may be the first part
// of the old file only.
void follow_file_offset_pointer(std::vector<std::uint8_t>& file, std::size_t block_at, std::size_t block_size,
                                std::span<const std::uint8_t> old_file, std::span<const MovedBytes> moved);

}  // namespace velunari
