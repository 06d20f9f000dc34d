/*
 * Builds small JPEG and PNG images in memory and turns image bytes back into short text layouts
 * that a test can compare with a plain string. On the JPEG side an encoded picture is cut open and
 * ready-made segments go in near its front. On the PNG side chunks are made one by one and then
 * serialized behind the signature. Bytes pass by value between the steps, and the disk is touched
 * just by the file helpers and the temporary folder.
 */
#include "test_images.h"

#include <jpeglib.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>

#include "velunari/jpeg.h"

namespace test_images {

Bytes encode_jpeg(int width, int height) {
  jpeg_compress_struct info{};
  jpeg_error_mgr errors{};
  // The error manager has to be in place before the compressor is created, since creation itself
  // can report errors. The standard manager ends the process on a fatal error, so no error return
  // is checked below.
  info.err = jpeg_std_error(&errors);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory itself and enlarges it as needed. Ownership
  // passes to this function, which releases it with free().
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults are derived from the input colour space, so that field must be set first. The
  // quality call comes after, or the defaults would overwrite its tables.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 90, TRUE);
  jpeg_start_compress(&info, TRUE);
  std::vector<unsigned char> row(width * 3);
  while (info.next_scanline < info.image_height) {
    for (int x = 0; x < width; ++x) {
      row[x * 3] = static_cast<unsigned char>(x * 7 + info.next_scanline);
      row[x * 3 + 1] = static_cast<unsigned char>(x ^ info.next_scanline);
      row[x * 3 + 2] = static_cast<unsigned char>(info.next_scanline * 3);
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  // Buffer and size are final only once compression has finished, so the copy waits until then.
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&info);
  free(buffer);
  return out;
}

Bytes exif_app1(const Bytes& block) {
  Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
  payload.insert(payload.end(), block.begin(), block.end());
  return jpeg_segment(0xE1, payload);
}

Bytes xmp_app1(const std::string& packet) {
  Bytes payload(velunari::XMP_APP1_IDENTIFIER.begin(), velunari::XMP_APP1_IDENTIFIER.end());
  payload.insert(payload.end(), packet.begin(), packet.end());
  return jpeg_segment(0xE1, payload);
}

Bytes insert_segments(const Bytes& jpeg, const std::vector<Bytes>& segments, bool after_app0) {
  // Offset 2 is just behind the two SOI bytes.
  std::size_t at = 2;
  // The APP0 length counts its own two bytes but not the marker, and it starts at offset 4. A
  // length of 16 therefore puts the next marker at 4 + 16 = 20. Without a leading APP0 the
  // insertion point stays at 2.
  if (after_app0 && jpeg.size() > 6 && jpeg[2] == 0xFF && jpeg[3] == 0xE0)
    at = 4 + ((jpeg[4] << 8) | jpeg[5]);
  Bytes out(jpeg.begin(), jpeg.begin() + at);
  for (const Bytes& segment : segments) out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + at, jpeg.end());
  return out;
}

std::string jpeg_layout(const Bytes& jpeg) {
  std::string layout = "SOI";
  velunari::JpegSegmentCursor cursor(jpeg, 2);
  while (true) {
    auto item = cursor.next();
    if (item.kind == velunari::JpegItem::Kind::End) break;
    // Entropy-coded data follows SOS, so the listing stops here. Data that ends earlier gives a
    // layout without "SOS".
    if (item.kind == velunari::JpegItem::Kind::StartOfScan) {
      layout += " SOS";
      break;
    }
    if (item.kind != velunari::JpegItem::Kind::Segment) {
      layout += " ?";
      continue;
    }
    auto payload = std::span<const std::uint8_t>(jpeg).subspan(item.payload_offset, item.payload_size);
    char name[16];
    // XMP and Exif share the APP1 code, so the payload decides between them. An APP1 that is
    // neither is listed as "E1" by the default case.
    if (item.code == 0xE1 && velunari::is_xmp_app1_payload(payload)) {
      layout += " XMP";
    } else if (item.code == 0xE1 && velunari::is_exif_app1_payload(payload)) {
      layout += " EXIF";
    } else {
      switch (item.code) {
        case 0xE0:
          layout += " APP0";
          break;
        case 0xDB:
          layout += " DQT";
          break;
        case 0xC0:
          layout += " SOF0";
          break;
        case 0xC4:
          layout += " DHT";
          break;
        default:
          std::snprintf(name, sizeof name, " %02X", item.code);
          layout += name;
      }
    }
  }
  return layout;
}

velunari::PngChunk png_chunk(const std::string& type, const Bytes& data) {
  velunari::PngChunk chunk;
  // Copies exactly four characters, so the type must have at least that many.
  std::copy_n(type.begin(), 4, chunk.chunk_type.begin());
  chunk.data = data;
  chunk.length = static_cast<std::uint32_t>(data.size());
  return chunk;
}

velunari::PngChunk png_text(const std::string& type, const std::string& keyword, const std::string& text) {
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  // In iTXt the keyword's NUL is followed by a compression flag, a compression method, and the
  // terminators of an empty language tag and an empty translated keyword: four zero bytes, meaning
  // uncompressed text.
  if (type == "iTXt") data.insert(data.end(), {0, 0, 0, 0});
  data.insert(data.end(), text.begin(), text.end());
  return png_chunk(type, data);
}

velunari::PngChunk png_ihdr(std::uint32_t width, std::uint32_t height) {
  // PNG integers are big-endian. The last five bytes are bit depth 8, colour type 2 (RGB), then
  // the compression, filter and interlace methods.
  Bytes data = {static_cast<std::uint8_t>(width >> 24),
                static_cast<std::uint8_t>(width >> 16),
                static_cast<std::uint8_t>(width >> 8),
                static_cast<std::uint8_t>(width),
                static_cast<std::uint8_t>(height >> 24),
                static_cast<std::uint8_t>(height >> 16),
                static_cast<std::uint8_t>(height >> 8),
                static_cast<std::uint8_t>(height),
                8,
                2,
                0,
                0,
                0};
  return png_chunk("IHDR", data);
}

velunari::PngChunk png_idat(std::uint32_t width, std::uint32_t height) {
  Bytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    // Each row starts with its filter type, 0 for none. A 6 by 4 image thus holds 4 * (1 + 18) =
    // 76 bytes before compression.
    raw.push_back(0);
    for (std::uint32_t x = 0; x < width * 3; ++x) raw.push_back(static_cast<std::uint8_t>(x * y + x));
  }
  // Starts as the worst-case size; compress() replaces it with the real one, to which the buffer
  // is then trimmed.
  uLongf size = compressBound(raw.size());
  Bytes packed(size);
  compress(packed.data(), &size, raw.data(), raw.size());
  packed.resize(size);
  return png_chunk("IDAT", packed);
}

Bytes png_file(const std::vector<velunari::PngChunk>& chunks) {
  Bytes out(velunari::PNG_SIGNATURE.begin(), velunari::PNG_SIGNATURE.end());
  for (const auto& chunk : chunks) velunari::write_png_chunk(out, chunk);
  return out;
}

namespace {
// Calls f with the offset of each chunk's length field and its data length. The walk starts behind
// the 8-byte signature and steps 12 bytes more than the data, for length, type and CRC. A chunk
// that runs past the end stops the walk without a call; CRCs are not checked.
template <typename F>
void for_each_chunk(const Bytes& png, F f) {
  std::size_t pos = 8;
  while (pos + 12 <= png.size()) {
    std::uint32_t length = (png[pos] << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    if (pos + 12 + length > png.size()) break;
    f(pos, length);
    pos += 12 + length;
  }
}
}  // namespace

std::string png_layout(const Bytes& png) {
  std::string layout;
  for_each_chunk(png, [&](std::size_t pos, std::uint32_t length) {
    std::string type(png.begin() + pos + 4, png.begin() + pos + 8);
    if (!layout.empty()) layout += ' ';
    layout += type;
    if (type == "tEXt" || type == "iTXt" || type == "zTXt") {
      auto begin = png.begin() + pos + 8;
      // The search is bounded by the chunk's data, so a text chunk without a NUL shows its whole
      // data as the keyword.
      auto nul = std::find(begin, begin + length, 0);
      layout += ':' + std::string(begin, nul);
    }
  });
  return layout;
}

Bytes png_image_data(const Bytes& png) {
  Bytes out;
  for_each_chunk(png, [&](std::size_t pos, std::uint32_t length) {
    if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT") {
      // Length and CRC are copied too, so comparing two results also shows a change in how the
      // data is split into chunks.
      out.insert(out.end(), png.begin() + pos, png.begin() + pos + 12 + length);
    }
  });
  return out;
}

Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // A failed open is caught here as well, because the stream stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write fixture " + path.string());
}

TempFolder::TempFolder() {
  // The counter separates folders within one process, the process id those of parallel runs, and
  // the random number leftovers of an earlier process with the same id.
  static std::atomic<int> counter{0};
  std::random_device random;
  path_ =
      std::filesystem::temp_directory_path() / ("velunari_test_" + std::to_string(::getpid()) + "_" +
                                                std::to_string(counter++) + "_" + std::to_string(random()));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  // Gives the owner full access again, so a folder that a test made read-only can be emptied. Both
  // calls take an error code because a destructor must not throw.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace test_images
