// Writes small valid inputs for the JPEG, PNG and Exif targets, built with
// the library's own builders, so fuzzing starts from real structure.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

#include "seed_files.h"
#include "velunari/exif.h"
#include "velunari/jpeg.h"
#include "velunari/png.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

Bytes append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes exif_block(velunari::ExifByteOrder order) {
  velunari::TextMap map;
  map["Make"] = "Maker";
  map["Model"] = "M1";
  map["Orientation"] = "6";
  map["ImageWidth"] = "640";
  map["ExposureTime"] = "1/250";
  map["ISO"] = "100";
  map["ExifVersion"] = "0230";
  map["UserComment"] = "{\"termforgebox\":1}";
  map["PixelXDimension"] = "640";
  return velunari::build_tiff_exif(map, order).value();
}

Bytes segment(std::uint8_t code, const Bytes& payload) {
  Bytes out{0xFF, code, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
            static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
  return append(out, payload);
}

// Numbers put into a block at given offsets, in one byte order.
struct Layout {
  bool little;
  Bytes bytes;
  void put(std::size_t at, const Bytes& data) {
    if (bytes.size() < at + data.size()) bytes.resize(at + data.size(), 0);
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
  Bytes n(std::uint32_t v, int size) const {
    Bytes out;
    for (int i = 0; i < size; ++i)
      out.push_back(static_cast<std::uint8_t>(v >> (8 * (little ? i : size - 1 - i))));
    return out;
  }
  // An IFD at `at`: (tag, type, count, field) entries, then `next`.
  void ifd(std::size_t at,
           const std::vector<std::tuple<std::uint16_t, std::uint16_t, std::uint32_t, Bytes>>& entries,
           std::uint32_t next) {
    put(at, n(static_cast<std::uint32_t>(entries.size()), 2));
    std::size_t e = at + 2;
    for (const auto& [tag, type, count, field] : entries) {
      put(e, append(append(n(tag, 2), n(type, 2)), append(n(count, 4), field)));
      e += 12;
    }
    put(e, n(next, 4));
  }
};

// A camera-like block: IFD0 with the Exif and GPS pointers and an unknown
// tag, an Exif IFD with a maker note whose values are at offsets from the
// block's start and an Interoperability pointer, a GPS IFD, and IFD1 with a
// JPEG thumbnail.
Bytes camera_block(bool little) {
  Layout b{little, {}};
  b.put(0, little ? Bytes{'I', 'I'} : Bytes{'M', 'M'});
  b.put(2, b.n(42, 2));
  b.put(4, b.n(8, 4));
  b.ifd(8,
        {{271, 2, 6, b.n(0x60, 4)},
         {282, 5, 1, b.n(0x68, 4)},
         {316, 2, 4, {'B', 'o', 'x', 0}},
         {34665, 4, 1, b.n(0x80, 4)},
         {34853, 4, 1, b.n(0xD0, 4)}},
        0x140);
  b.put(0x60, {'C', 'a', 'n', 'o', 'n', 0});
  b.put(0x68, append(b.n(72, 4), b.n(1, 4)));
  b.ifd(0x80,
        {{36864, 7, 4, {'0', '2', '3', '0'}}, {37500, 7, 30, b.n(0x100, 4)}, {40965, 4, 1, b.n(0xB0, 4)}}, 0);
  b.ifd(0xB0, {{1, 2, 4, {'R', '9', '8', 0}}}, 0);
  b.ifd(0xD0, {{0, 1, 4, {2, 3, 0, 0}}, {1, 2, 2, {'N', 0, 0, 0}}}, 0);
  // The maker note: one ASCII value at an offset counted from the block.
  Layout note{little, {}};
  note.ifd(0, {{6, 2, 12, b.n(0x100 + 18, 4)}}, 0);
  note.put(18, {'T', 'y', 'p', 'e', ' ', 'n', 'a', 'm', 'e', ' ', '1', 0});
  b.put(0x100, note.bytes);
  b.ifd(0x140, {{259, 3, 1, append(b.n(6, 2), {0, 0})}, {513, 4, 1, b.n(0x180, 4)}, {514, 4, 1, b.n(12, 4)}},
        0);
  b.put(0x180, {0xFF, 0xD8, 0xFF, 0xDB, 0, 4, 0, 0, 0xFF, 0xD9, 0, 0});
  return b.bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  const Bytes big = exif_block(velunari::ExifByteOrder::Big);
  const Bytes little = exif_block(velunari::ExifByteOrder::Little);
  write(root / "exif_reader", "big.tiff", big);
  write(root / "exif_reader", "little.tiff", little);
  write(root / "exif_reader", "camera_big.tiff", camera_block(false));
  write(root / "exif_reader", "camera_little.tiff", camera_block(true));

  const std::string packet =
      "<x:xmpmeta><dc:subject><rdf:Bag><rdf:li>a</rdf:li></rdf:Bag></dc:subject></x:xmpmeta>";
  const Bytes xmp_app1 = velunari::build_xmp_app1(Bytes(packet.begin(), packet.end())).value();
  const Bytes exif_app1 = velunari::build_exif_app1(big).value();
  const Bytes sof = segment(0xC0, {8, 0x01, 0xE0, 0x02, 0x80, 1, 1, 0x11, 0});
  Bytes jpeg{0xFF, 0xD8};
  jpeg = append(jpeg, segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0}));
  jpeg = append(jpeg, exif_app1);
  jpeg = append(jpeg, xmp_app1);
  jpeg = append(jpeg, {0xFF, 0xFF, 0xD0, 0x12, 0xFF, 0x00});
  jpeg = append(jpeg, sof);
  jpeg = append(jpeg, segment(0xDA, {1, 1, 0, 0, 0x3F, 0}));
  jpeg = append(jpeg, {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD9});
  write(root / "jpeg_segments", "full.jpg", jpeg);
  write(root / "jpeg_segments", "sof_only.jpg", append(Bytes{0xFF, 0xD8}, sof));

  Bytes png(velunari::PNG_SIGNATURE.begin(), velunari::PNG_SIGNATURE.end());
  velunari::PngChunk ihdr;
  ihdr.chunk_type = {'I', 'H', 'D', 'R'};
  ihdr.data = {0, 0, 2, 0x80, 0, 0, 1, 0xE0, 8, 2, 0, 0, 0};
  ihdr.length = static_cast<std::uint32_t>(ihdr.data.size());
  velunari::write_png_chunk(png, ihdr);
  velunari::write_png_chunk(png, velunari::build_xmp_itxt_chunk(packet));
  velunari::write_png_chunk(png, velunari::build_exif_chunk(little));
  velunari::PngChunk text;
  text.chunk_type = {'t', 'E', 'X', 't'};
  const std::string keywords = std::string("Keywords") + '\0' + "a, b";
  text.data.assign(keywords.begin(), keywords.end());
  velunari::write_png_chunk(png, text);
  // zTXt and compressed iTXt: "Subject" / "dc:subject" with "x, y"
  // (zlib stream of "x, y" at the default level).
  const Bytes zipped = {0x78, 0x9C, 0xAB, 0xD0, 0x51, 0xA8, 0x04, 0x00, 0x03, 0x21, 0x01, 0x3E};
  velunari::PngChunk ztext;
  ztext.chunk_type = {'z', 'T', 'X', 't'};
  ztext.data = append(Bytes{'S', 'u', 'b', 'j', 'e', 'c', 't', 0, 0}, zipped);
  velunari::write_png_chunk(png, ztext);
  velunari::PngChunk itext;
  itext.chunk_type = {'i', 'T', 'X', 't'};
  itext.data =
      append(Bytes{'d', 'c', ':', 's', 'u', 'b', 'j', 'e', 'c', 't', 0, 1, 0, 'e', 'n', 0, 0}, zipped);
  velunari::write_png_chunk(png, itext);
  velunari::PngChunk iend;
  iend.chunk_type = {'I', 'E', 'N', 'D'};
  velunari::write_png_chunk(png, iend);
  write(root / "png_chunks", "full.png", png);

  // Whole files whose Exif block a write rebuilds around a maker note, a
  // thumbnail and the GPS and Interoperability IFDs.
  for (bool little : {false, true}) {
    const Bytes camera = camera_block(little);
    Bytes camera_jpeg{0xFF, 0xD8};
    camera_jpeg = append(camera_jpeg, velunari::build_exif_app1(camera).value());
    camera_jpeg = append(camera_jpeg, sof);
    camera_jpeg = append(camera_jpeg, segment(0xDA, {1, 1, 0, 0, 0x3F, 0}));
    camera_jpeg = append(camera_jpeg, {0x12, 0x34, 0xFF, 0xD9});
    write(root / "metadata_files", little ? "camera_little.jpg" : "camera_big.jpg", camera_jpeg);
    Bytes camera_png(velunari::PNG_SIGNATURE.begin(), velunari::PNG_SIGNATURE.end());
    velunari::write_png_chunk(camera_png, ihdr);
    velunari::write_png_chunk(camera_png, velunari::build_exif_chunk(camera));
    velunari::PngChunk idat;
    idat.chunk_type = {'I', 'D', 'A', 'T'};
    idat.data = {0x78, 0x9C, 0x63, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01};
    idat.length = static_cast<std::uint32_t>(idat.data.size());
    velunari::write_png_chunk(camera_png, idat);
    velunari::write_png_chunk(camera_png, iend);
    write(root / "metadata_files", little ? "camera_little.png" : "camera_big.png", camera_png);
  }
  return 0;
}
