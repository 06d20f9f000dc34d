// The PNG chunk loop with text decoding; each chunk written back must read
// back as the same chunk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "velunari/byte_reader.h"
#include "velunari/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  // Input with no signature is used whole as chunks, so both forms reach the loop.
  if (size >= 8 && std::memcmp(data, velunari::PNG_SIGNATURE.data(), 8) == 0) bytes = bytes.subspan(8);
  velunari::MemoryReader reader(bytes);
  // The cap bounds the work one input can cause.
  for (int i = 0; i < 10000; ++i) {
    auto chunk = velunari::read_png_chunk(reader);
    if (!chunk.ok() || !chunk->has_value()) break;
    const velunari::PngChunk& c = **chunk;
    if (c.data.size() != c.length) abort();
    if (auto text = velunari::decode_png_text(c)) {
      // A raw profile is written as two hex digits a byte, so 100 characters of text can give at
      // most 50 bytes.
      if (auto profile = velunari::decode_png_raw_profile(text->text);
          profile && profile->size() > text->text.size() / 2)
        abort();
    }
    (void)velunari::png_text_keyword(c);

    std::vector<std::uint8_t> written;
    velunari::write_png_chunk(written, c);
    velunari::MemoryReader again(written);
    auto copy = velunari::read_png_chunk(again);
    // The copy's CRC is compared with one computed from the type and data, not with the crc field
    // that came with the input.
    if (!copy.ok() || !copy->has_value() || (*copy)->data != c.data || (*copy)->type() != c.type() ||
        (*copy)->crc != velunari::png_crc32(c.chunk_type, c.data)) {
      abort();
    }
    // The test comes last, so the IEND chunk is itself written and read back first.
    if (c.is("IEND")) break;
  }
  return 0;
}
