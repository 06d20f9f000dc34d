// The pointer of a Canon maker note that counts from the file's start follows
// the bytes it names to where a rewrite put them, and only those.
#include "jpeg_file_offsets.h"

#include <gtest/gtest.h>

#include "image_fixtures.h"

namespace {

using fixtures::Bytes;

// A block whose maker note holds OriginalDecisionDataOffset `pointer`:
// IFD0 (Make, the Exif IFD pointer) at 8, Make's text at 38, the Exif IFD
// (the maker note) at 44 and the note at 62; the pointer's field at 72.
Bytes block_with_pointer(bool little, std::string_view make, std::uint32_t pointer) {
  auto u16 = little ? fixtures::le16 : fixtures::be16;
  auto u32 = little ? fixtures::le32 : fixtures::be32;
  Bytes make_text(make.begin(), make.end());
  make_text.resize(6, 0);
  return fixtures::concat({little ? fixtures::ascii("II") : fixtures::ascii("MM"), u16(42), u32(8),
                           // IFD0
                           u16(2), u16(271), u16(2), u32(6), u32(38), u16(34665), u16(4), u32(1), u32(44),
                           u32(0), make_text,
                           // the Exif IFD
                           u16(1), u16(37500), u16(7), u32(18), u32(62), u32(0),
                           // the maker note
                           u16(1), u16(0x83), u16(4), u32(1), u32(pointer), u32(0)});
}

std::uint32_t pointer_in(const Bytes& file, std::size_t block_at, bool little) {
  const std::uint8_t* p = file.data() + block_at + 72;
  return little ? std::uint32_t{p[0]} | p[1] << 8 | p[2] << 16 | std::uint32_t{p[3]} << 24
                : std::uint32_t{p[0]} << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

TEST(FileOffsetPointer, FollowsItsBytesOnly) {
  // The old file: its decision data at 300; the new one: the same data at
  // 340 (or other bytes there), the block at 20.
  Bytes data(32);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xF0 - i);
  Bytes old_file(400, 0x11);
  std::copy(data.begin(), data.end(), old_file.begin() + 300);
  struct Case {
    const char* name;
    std::string_view make;
    velunari::MovedBytes run;
    bool data_at_new_place;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"a run copied unchanged", "Canon", {280, 400, 320, false}, false, 340},
      {"a rebuilt block that kept the bytes", "Canon", {280, 400, 320, true}, true, 340},
      {"a rebuilt block whose bytes there changed", "Canon", {280, 400, 320, true}, false, 300},
      {"bytes that no run carried over", "Canon", {100, 300, 320, false}, true, 300},
      {"another maker's note", "Nikon", {280, 400, 320, false}, true, 300},
  };
  for (const Case& c : cases) {
    for (bool little : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (little ? ", II" : ", MM"));
      const Bytes block = block_with_pointer(little, c.make, 300);
      Bytes file(420, 0x22);
      std::copy(block.begin(), block.end(), file.begin() + 20);
      if (c.data_at_new_place) std::copy(data.begin(), data.end(), file.begin() + 340);
      ASSERT_EQ(velunari::file_offset_pointer_field(block).has_value(), c.make == "Canon");
      const velunari::MovedBytes runs[] = {{0, 20, 0}, c.run};
      velunari::follow_file_offset_pointer(file, 20, block.size(), old_file, runs);
      EXPECT_EQ(pointer_in(file, 20, little), c.expected);
    }
  }
}

}  // namespace
