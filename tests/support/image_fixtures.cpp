/*
 * Builds JPEG, PNG and TIFF/Exif bytes in memory for tests, from single segments and chunks up to
 * whole files with nested metadata. Small helpers write numbers in a given byte order and join
 * byte strings; the format builders wrap these with lengths, checksums and offsets, so most
 * callers need to supply only payloads. Pictures that must really decode come from libjpeg or
 * zlib. The rest handles temporary folders, reading files back and running commands on them.
 */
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

// Pairs digits in either case and skips all other characters, even between the two digits of a
// byte: "FF d8" and "F Fd8" both give FF D8. The 0 of a "0x" prefix would count as a digit. An odd
// number of digits throws.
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
    // -1 means that no first digit is waiting; 0 cannot serve, being a valid digit.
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

// Most significant byte first: 0x1234 becomes 12 34, while le16 gives 34 12. The casts keep the
// low eight bits of each shift.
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

// The JPEG length field counts its own two bytes but not the marker, so a 6-byte payload is
// announced as 8. The field has 16 bits, which limits the payload to 65533 bytes.
Bytes jpeg_segment(std::uint8_t code, const Bytes& payload) {
  return concat({{0xFF, code}, be16(static_cast<std::uint16_t>(payload.size() + 2)), payload});
}

Bytes jpeg_xmp_segment(std::string_view packet) {
  // The zero byte ends the namespace string that marks an APP1 segment as XMP; the packet follows
  // it directly.
  return jpeg_segment(0xE1, concat({ascii("http://ns.adobe.com/xap/1.0/"), {0}, ascii(packet)}));
}

Bytes jpeg_exif_segment(const Bytes& block) {
  return jpeg_segment(0xE1, concat({ascii("Exif"), {0, 0}, block}));
}

Bytes jpeg_sof0(std::uint16_t width, std::uint16_t height) {
  // JPEG stores the height before the width, the reverse of the parameters. The rest is 8-bit
  // precision and one component with 1x1 sampling.
  return jpeg_segment(0xC0, concat({{8}, be16(height), be16(width), {1, 1, 0x11, 0}}));
}

// Makes a file with valid marker structure but made-up scan data, for code that walks segments
// without decoding. It adds no frame header; callers who need one pass jpeg_sof0().
Bytes jpeg_file(std::initializer_list<Bytes> segments) {
  Bytes out{0xFF, 0xD8};
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  const Bytes sos = jpeg_segment(0xDA, {1, 1, 0, 0, 0x3F, 0});
  out.insert(out.end(), sos.begin(), sos.end());
  // FF 00 inside the scan is an escaped FF data byte, so a reader must not take it for a marker;
  // FF D9 is the real end of the image.
  for (std::uint8_t b : {0x12, 0x34, 0xFF, 0x00, 0x56, 0xFF, 0xD9}) out.push_back(b);
  return out;
}

// Compresses a plain mid-grey picture with libjpeg. The standard error handler ends the process on
// a fatal error, so bad sizes such as 0 do not come back as a result.
Bytes real_jpeg(int width, int height) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr jerr;
  cinfo.err = jpeg_std_error(&jerr);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // A null buffer makes libjpeg allocate the memory itself; buffer and size are final only after
  // jpeg_finish_compress().
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = static_cast<JDIMENSION>(width);
  cinfo.image_height = static_cast<JDIMENSION>(height);
  cinfo.input_components = 1;
  cinfo.in_color_space = JCS_GRAYSCALE;
  // The defaults depend on the input colour space, so this must follow the fields above.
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
  // Destroying the compressor does not release the memory destination's buffer; it belongs to the
  // caller and comes from malloc.
  free(buffer);
  return out;
}

// Returns everything from the start-of-scan item to the end of the input, so tests can compare
// picture data after metadata changes. The walk starts behind the two-byte SOI marker; an empty
// result means that no scan was found.
Bytes jpeg_scan(const Bytes& jpeg) {
  velunari::JpegSegmentCursor cursor(jpeg, 2);
  while (true) {
    auto item = cursor.next();
    if (item.kind == velunari::JpegItem::Kind::End) return {};
    if (item.kind == velunari::JpegItem::Kind::StartOfScan)
      return Bytes(jpeg.begin() + item.position, jpeg.end());
  }
}

// Inserts the segments right behind SOI, ahead of those already there. The input must hold at
// least these two bytes.
Bytes jpeg_with_segments(const Bytes& jpeg, std::initializer_list<Bytes> segments) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  for (const Bytes& s : segments) out.insert(out.end(), s.begin(), s.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

Bytes png_chunk(std::string_view type, const Bytes& data) {
  Bytes body = concat({ascii(type), data});
  // The PNG checksum covers type and data but not the length, and the length counts the data
  // alone. IEND with no data thus has length 0 and a checksum over its four letters.
  const auto crc = static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size())));
  return concat({be32(static_cast<std::uint32_t>(data.size())), body, be32(crc)});
}

Bytes png_ihdr(std::uint32_t width, std::uint32_t height) {
  // Eight bits per sample and colour type 2 (RGB), which is why real_png() counts three bytes per
  // pixel.
  return png_chunk("IHDR", concat({be32(width), be32(height), {8, 2, 0, 0, 0}}));
}

Bytes zlib_compress(const Bytes& data) {
  // `size` goes in as the room available and comes out as the bytes used, hence the resize at the
  // end.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  if (compress(out.data(), &size, data.data(), static_cast<uLong>(data.size())) != Z_OK) {
    throw std::runtime_error("compress failed");
  }
  out.resize(size);
  return out;
}

// Writes a profile as hex text below a type line and a length line, the length right-aligned in 8
// columns. Any chunk type other than "zTXt" gives an uncompressed tEXt chunk.
Bytes png_raw_profile(std::string_view chunk_type, std::string_view type, const Bytes& profile) {
  char length[16];
  std::snprintf(length, sizeof length, "%8zu", profile.size());
  std::string text = "\n" + std::string(type) + "\n" + length + "\n";
  static const char digits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < profile.size(); ++i) {
    text += digits[profile[i] >> 4];
    text += digits[profile[i] & 0xF];
    // Breaks the line after 36 bytes, or 72 digits: a 40-byte profile gives one line of 72 digits
    // and one of 8.
    if (i % 36 == 35) text += '\n';
  }
  text += '\n';
  const Bytes keyword = concat({ascii("Raw profile type "), ascii(type), {0}});
  // The extra zero byte is the compression method, zlib's deflate, which only zTXt carries.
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

// Writes a TIFF header, one IFD at offset 8 and then the tail. The tail starts at 8 + 2 + 12 * n +
// 4, so with two entries an offset into it counts from 38. Value fields are copied as given and
// must already be in the block's byte order.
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

// Lays out a camera-like Exif block: main IFD, Exif IFD, maker note, interoperability IFD, GPS IFD
// and a thumbnail IFD. Offsets are fixed or computed beforehand because IFDs point to parts
// written later. Entries are listed by ascending tag, as TIFF requires.
Bytes nikon_style_block(const NikonBlockOptions& o) {
  auto rationals = [](BlockBuilder& b,
                      std::initializer_list<std::pair<std::uint32_t, std::uint32_t>> values) {
    Bytes out;
    for (const auto& [n, d] : values) {
      const Bytes one = b.rational(n, d);
      out.insert(out.end(), one.begin(), one.end());
    }
    return out;
  };
  auto text = [](std::string_view s) { return concat({ascii(s), Bytes(1, 0)}); };
  // The maker note, on its own: its offsets count from its TIFF header.
  BlockBuilder inner(false);
  // Places inside the note. The preview IFD takes 2 + 7 * 12 + 4 = 90 bytes and its two rationals
  // 16, so it needs up to 0x70 + 106 = 218, just below the preview at 224.
  constexpr std::uint32_t kPreviewIfd = 0x70, kPreview = 0xE0;
  const Bytes preview = real_jpeg(32, 24);
  inner.put(0, ascii("MM"));
  inner.u16(2, 42);
  inner.u32(4, 8);
  inner.ifd(8,
            {{1, 7, 4, ascii("0210"), {}},
             {2, 3, 2, hex("00 00 00 C8"), {}},
             {4, 2, 8, text("NORMAL "), {}},
             {5, 2, 13, text("AUTO        "), {}},
             {0x11, 4, 1, {}, kPreviewIfd},
             {0x83, 1, 1, {6}, {}}},
            0);
  // With `preview_outside_note` this size plus 64 becomes the preview's offset, which lies beyond
  // the real preview's last byte; the preview itself is still written at kPreview.
  const std::uint32_t note_size = 10 + kPreview + static_cast<std::uint32_t>(preview.size());
  inner.ifd(kPreviewIfd,
            {{0x103, 3, 1, {}, 6},
             {0x11A, 5, 1, inner.rational(300, 1), {}},
             {0x11B, 5, 1, inner.rational(300, 1), {}},
             {0x128, 3, 1, {}, 2},
             {0x201, 4, 1, {}, o.preview_outside_note ? note_size + 64 : kPreview},
             {0x202, 4, 1, {}, static_cast<std::uint32_t>(preview.size())},
             {0x213, 3, 1, {}, 2}},
            0);
  inner.put(kPreview, preview);
  const Bytes note = concat({ascii(o.note_header), inner.bytes()});

  BlockBuilder b(o.little);
  // Rounds up to a multiple of 16: 33 becomes 48, while 32 stays.
  auto aligned = [](std::size_t at) { return static_cast<std::uint32_t>((at + 15) / 16 * 16); };
  constexpr std::uint32_t kExif = 0x100, kNote = 0x200;
  // Parts behind the note move with its size. The GPS IFD needs at most 2 + 6 * 12 + 4 + 48 = 126
  // bytes besides the processing method, which fits the 0x90 reserved.
  const std::uint32_t interop = aligned(kNote + note.size()), gps = interop + 0x30;
  const std::uint32_t ifd1 = aligned(gps + 0x90 + o.gps_processing_method.size());
  b.put(0, o.little ? ascii("II") : ascii("MM"));
  b.u16(2, 42);
  b.u32(4, 8);
  b.ifd(8,
        {{271, 2, 18, text("NIKON CORPORATION"), {}},
         {272, 2, 10, text("NIKON D90"), {}},
         {274, 3, 1, {}, 1},
         {282, 5, 1, b.rational(300, 1), {}},
         {283, 5, 1, b.rational(300, 1), {}},
         {296, 3, 1, {}, 2},
         {305, 2, 10, text("Ver.1.00 "), {}},
         {306, 2, 20, text("2010:06:07 08:09:10"), {}},
         {531, 3, 1, {}, 2},
         {34665, 4, 1, {}, kExif},
         {34853, 4, 1, {}, gps}},
        ifd1);
  std::vector<BlockBuilder::Entry> exif = {{33434, 5, 1, b.rational(1, 250), {}},
                                           {33437, 5, 1, b.rational(56, 10), {}},
                                           {36864, 7, 4, ascii("0221"), {}},
                                           {36867, 2, 20, text("2010:06:07 08:09:10"), {}},
                                           {37500, 7, static_cast<std::uint32_t>(note.size()), {}, kNote}};
  // Added here to keep the tags ascending between 37500 and 40965. The explicit length 8 keeps the
  // zero bytes of the character code; 8 + 36 blanks make the count of 44.
  if (o.user_comment)
    exif.push_back({37510, 7, 44, concat({ascii(std::string_view("ASCII\0\0\0", 8)), Bytes(36, ' ')}), {}});
  exif.push_back({40965, 4, 1, {}, interop});
  b.ifd(kExif, exif, 0);
  b.put(kNote, note);
  b.ifd(interop, {{1, 2, 4, text("R98"), {}}, {2, 7, 4, ascii("0100"), {}}}, 0);
  // Degrees, minutes and seconds as three rationals: 2376/100 is 23.76 seconds, so the latitude is
  // 48 + 51/60 + 23.76/3600, about 48.8566.
  std::vector<BlockBuilder::Entry> gps_entries = {
      {0, 1, 4, {2, 2, 0, 0}, {}},
      {1, 2, 2, text("N"), {}},
      {2, 5, 3, rationals(b, {{48, 1}, {51, 1}, {2376, 100}}), {}},
      {3, 2, 2, text("E"), {}},
      {4, 5, 3, rationals(b, {{2, 1}, {20, 1}, {1000, 100}}), {}}};
  if (!o.gps_processing_method.empty())
    gps_entries.push_back(
        {27, 7, static_cast<std::uint32_t>(o.gps_processing_method.size()), o.gps_processing_method, {}});
  b.ifd(gps, gps_entries, 0);
  const Bytes thumbnail = real_jpeg(16, 12);
  // Behind the IFD's 2 + 84 + 4 bytes and its two 8-byte rationals, so at ifd1 + 106. The 7 must
  // match the number of entries below.
  const std::uint32_t thumbnail_at = ifd1 + 2 + 12 * 7 + 4 + 16;
  b.ifd(ifd1,
        {{259, 3, 1, {}, 6},
         {282, 5, 1, b.rational(300, 1), {}},
         {283, 5, 1, b.rational(300, 1), {}},
         {296, 3, 1, {}, 2},
         {513, 4, 1, {}, thumbnail_at},
         {514, 4, 1, {}, static_cast<std::uint32_t>(thumbnail.size())},
         {531, 3, 1, {}, 2}},
        0);
  b.put(thumbnail_at, thumbnail);
  Bytes block = b.bytes();
  // Only pads with zeros; a block already longer than `o.size` is not cut.
  if (block.size() < o.size) block.resize(o.size, 0);
  return block;
}

ScratchDir::ScratchDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "velunari-test-XXXXXX").string();
  // mkdtemp() writes the chosen name over the X's, so it needs the string's own writable buffer,
  // and it creates the folder.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  // A test may have taken away rights on the folder, which would make the removal fail. Errors are
  // swallowed because a destructor must not throw.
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

// A file that cannot be opened reads as empty, the same as an empty file.
Bytes read_file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the line through the shell and collects its output until the pipe ends. The redirection is
// appended as text, so in "a; b" it covers only b's error output. Status is -1 if the pipe cannot
// be opened or the shell does not exit normally.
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

// Inside single quotes the shell treats every character literally except the quote itself, so that
// one closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. Empty text
// gives '', still one argument.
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
