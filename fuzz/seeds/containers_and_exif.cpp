// Writes small valid inputs for the JPEG, PNG and Exif targets, built with
// the library's own builders, so fuzzing starts from real structure.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "velunari/exif.h"
#include "velunari/jpeg.h"
#include "velunari/png.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

void write(const fs::path& folder, const std::string& name, const Bytes& bytes) {
  fs::create_directories(folder);
  std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  const Bytes big = exif_block(velunari::ExifByteOrder::Big);
  const Bytes little = exif_block(velunari::ExifByteOrder::Little);
  write(root / "exif_reader", "big.tiff", big);
  write(root / "exif_reader", "little.tiff", little);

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
  return 0;
}
