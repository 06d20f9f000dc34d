// The JPEG segment walk, the marker cursor and the frame-size pass over any
// bytes; an Exif block found on the way goes through the Exif reader.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "velunari/byte_reader.h"
#include "velunari/exif.h"
#include "velunari/jpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  const auto after_soi = size >= 2 ? bytes.subspan(2) : bytes;

  auto found = velunari::walk_jpeg_segments(after_soi);
  if (found.ok() && found->exif_block) (void)velunari::parse_tiff_exif(*found->exif_block);

  // Every item the cursor reports lies within the bytes and moves forward.
  velunari::JpegSegmentCursor cursor(after_soi, 0);
  std::size_t last = 0;
  for (auto item = cursor.next(); item.kind != velunari::JpegItem::Kind::End; item = cursor.next()) {
    if (item.position + 2 > after_soi.size()) abort();
    if (item.kind == velunari::JpegItem::Kind::Segment || item.kind == velunari::JpegItem::Kind::Standalone) {
      if (item.next() > after_soi.size() || item.next() <= last) abort();
      last = item.next();
    }
  }

  velunari::MemoryReader reader(bytes);
  (void)velunari::read_jpeg_frame_size(reader);
  return 0;
}
