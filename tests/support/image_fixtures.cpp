#include "image_fixtures.h"

#include <jpeglib.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "velunari/jpeg.h"

namespace fixtures {

Bytes hex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  if (high >= 0) throw std::invalid_argument("odd number of hex digits");
  return out;
}

std::string to_hex(const Bytes& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i) out += ' ';
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}

Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

Bytes be16(std::uint16_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes be32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}
Bytes le16(std::uint16_t v) { return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8)}; }
Bytes le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

Bytes jpeg_segment(std::uint8_t code, const Bytes& payload) {
  return concat({{0xFF, code}, be16(static_cast<std::uint16_t>(payload.size() + 2)), payload});
}

Bytes jpeg_xmp_segment(std::string_view packet) {
  return jpeg_segment(0xE1, concat({ascii("http://ns.adobe.com/xap/1.0/"), {0}, ascii(packet)}));
}

Bytes jpeg_exif_segment(const Bytes& block) {
  return jpeg_segment(0xE1, concat({ascii("Exif"), {0, 0}, block}));
}

Bytes jpeg_sof0(std::uint16_t width, std::uint16_t height) {
  return jpeg_segment(0xC0, concat({{8}, be16(height), be16(width), {1, 1, 0x11, 0}}));
}

Bytes jpeg_file(std::initializer_list<Bytes> segments) {
  Bytes out{0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  const Bytes sos = jpeg_segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
  out.insert(out.end(), sos.begin(), sos.end());
  for (std::uint8_t b : {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9}) out.push_back(b);
  return out;
}

Bytes real_jpeg(int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  jpeg_set_defaults(&cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  std::vector<JSAMPLE> row(static_cast<std::size_t>(width), 128);
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  jpeg_destroy_compress(&cinfo);
  free(buffer);
  return out;
}

Bytes jpeg_scan(const Bytes& jpeg) {
  velunari::JpegSegmentCursor cursor(jpeg, 2);
  while (true) {
    auto item = cursor.next();
    if (item.kind == velunari::JpegItem::Kind::End) return {};
    if (item.kind == velunari::JpegItem::Kind::StartOfScan)
      return Bytes(jpeg.begin() + item.position, jpeg.end());
  }
}

Bytes jpeg_with_segments(const Bytes& jpeg, std::initializer_list<Bytes> segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes body = concat({ascii(type), data});
  const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  return concat({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc)});
}

Bytes png_ihdr(std::uint32_t width, std::uint32_t height) {
  return png_chunk("IHDR", concat({be32(width), be32(height), {8, 2, 0, 0, 0}}));
}

Bytes zlib_compress(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK) {
    throw std::runtime_error("compress failed");
  }
  out.resize(size);
  return out;
}

Bytes png_raw_profile(std::string_view chunk_type, std::string_view type, const Bytes& profile) {
  char length[16];
  std::snprintf(length, sizeof length, "%8zu", profile.size());
  std::string text = "\n" + std::string(type) + "\n" + length + "\n";
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < profile.size(); ++i) {
    text += digits[profile[i] >> 4];
    text += digits[profile[i] & 0xF];
    if (i % 36 == 35) text += '\n';
  }
  text += '\n';
  const Bytes keyword = concat({ascii("Raw profile type "), ascii(type), {0}});
  if (chunk_type == "zTXt") return png_chunk("zTXt", concat({keyword, {0}, zlib_compress(ascii(text))}));
  return png_chunk("tEXt", concat({keyword, ascii(text)}));
}

Bytes png_file(std::initializer_list<Bytes> chunks) {
  Bytes out{0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
  return out;
}

Bytes real_png(std::uint32_t width, std::uint32_t height, std::initializer_list<Bytes> extra) {
  // Each row: filter byte 0 and three zero bytes per pixel.
  const Bytes raw(static_cast<std::size_t>(height) * (1 + 3 * static_cast<std::size_t>(width)), 0);
  Bytes out = png_file({png_ihdr(width, height)});
  for (const Bytes& c : extra) out.insert(out.end(), c.begin(), c.end());
  const Bytes tail = concat({png_chunk("IDAT", zlib_compress(raw)), png_chunk("IEND", {})});
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

Bytes tiff_block(bool little_endian, const std::vector<RawIfdEntry>& entries, const Bytes& tail) {
  auto u16 = little_endian ? le16 : be16;
  auto u32 = little_endian ? le32 : be32;
  Bytes out = concat({little_endian ? ascii("II") : ascii("MM"), u16(42), u32(8),
                      u16(static_cast<std::uint16_t>(entries.size()))});
  for (const RawIfdEntry& e : entries) {
    if (e.field.size() != 4) throw std::invalid_argument("value field must be 4 bytes");
    out = concat({out, u16(e.tag), u16(e.type), u32(e.count), e.field});
  }
  return concat({out, u32(0), tail});
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velunari-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ignored);
  std::filesystem::remove_all(path_, ignored);
}

std::string ScratchDir::write(const std::string& name, const Bytes& bytes) const {
  const std::string full = (path_ / name).string();
  std::ofstream out(full, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + full);
  return full;
}

Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CommandOutput run_command(const std::string& command_line) {
  CommandOutput result{-1, {}};
  FILE* pipe = popen((command_line + " 2>&1").c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace fixtures
