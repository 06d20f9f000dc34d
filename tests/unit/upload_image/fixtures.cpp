/*
 * Makes image files for tests and takes results apart for comparison. Writers turn a sample
 * function into PNG or JPEG files, or produce headers whose stated size does not match the data;
 * readers extract pixels from PNM output and header fields from JPEG bytes. Image writers throw
 * when a file cannot be created, while run_command and the parsers return nullopt. Pixels from two
 * parse_pnm calls can go to psnr.
 */
#include "fixtures.h"

#include <jpeglib.h>
#include <png.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace upload_test {

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Within single quotes the shell treats nothing as special, so a quote in the text closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Asks sample for each x, y and channel and keeps the whole image in memory, since interlaced
// writing goes over the rows several times. Samples are laid out for bit depths 8 and 16.
void write_png(const std::string& path, uint32_t width, uint32_t height, int color_type, int bit_depth,
               const SampleFn& sample, bool interlaced) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) throw std::runtime_error("png write failed");
  png_init_io(png, file);
  png_set_compression_level(png, 1);
  png_set_IHDR(png, info, width, height, bit_depth, color_type,
               interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // libpng derives the channel count from the colour type, so this has to follow png_set_IHDR.
  const int channels = png_get_channels(png, info);
  const int bytes = bit_depth == 16 ? 2 : 1;
  std::vector<uint8_t> image(static_cast<size_t>(width) * channels * bytes * height);
  std::vector<png_bytep> rows(height);
  for (uint32_t y = 0; y < height; ++y) {
    uint8_t* row = image.data() + static_cast<size_t>(width) * channels * bytes * y;
    rows[y] = row;
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) {
        uint32_t v = sample(x, y, c);
        // For 16-bit RGB, x = 2 and c = 1 give offset (2 * 3 + 1) * 2 = 14 in the row.
        uint8_t* p = row + (static_cast<size_t>(x) * channels + c) * bytes;
        // PNG stores the high byte first: 0x1234 is written as 0x12, 0x34.
        if (bytes == 2) {
          p[0] = static_cast<uint8_t>(v >> 8);
          p[1] = static_cast<uint8_t>(v);
        } else {
          p[0] = static_cast<uint8_t>(v);
        }
      }
    }
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

// Needs one row in memory at a time. One channel means greyscale; otherwise the samples are taken
// as RGB.
void write_jpeg(const std::string& path, uint32_t width, uint32_t height, int channels,
                const SampleFn& sample, bool progressive) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) throw std::runtime_error("cannot create " + path);
  jpeg_compress_struct info{};
  // This standard handler ends the process on a fatal error, so the calls below have no failure to
  // check.
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  jpeg_stdio_dest(&info, file);
  info.image_width = width;
  info.image_height = height;
  info.input_components = channels;
  info.in_color_space = channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on the input colour space and overwrite earlier settings, so the colour
  // space is set before them and quality and progression after.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 95, TRUE);
  // A progressive file has a different frame marker from the SOF0 that patch_jpeg_size looks for.
  if (progressive) jpeg_simple_progression(&info);
  jpeg_start_compress(&info, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(width) * channels);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      for (int c = 0; c < channels; ++c) row[x * channels + c] = static_cast<uint8_t>(sample(x, y, c));
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  std::fclose(file);
}

void write_jpeg_layout(const std::string& path, const JpegLayout& layout) {
  write_file(path, encode_jpeg_layout(layout));
}

namespace {
// Appends the high byte first, as PNG requires: 640 becomes 00 00 02 80.
void put_u32(std::string& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
}
// The length counts the data alone, but the checksum covers type and data, hence the joined body.
// type must have at least four characters.
void put_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}
}  // namespace

// Writes a PNG that states any size yet stays tiny: its image data is a bare two-byte zlib header,
// so the size can be read but no pixels decoded.
void write_png_header_only(const std::string& path, uint32_t width, uint32_t height, int color_type,
                           int bit_depth) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += static_cast<char>(bit_depth);
  ihdr += static_cast<char>(color_type);
  // Compression method, filter method and interlacing, all zero.
  ihdr += std::string(3, '\0');
  put_chunk(out, "IHDR", ihdr);
  put_chunk(out, "IDAT", std::string("\x78\x01", 2));
  put_chunk(out, "IEND", "");
  write_file(path, out);
}

// Overwrites the size in the first SOF0 header and leaves the compressed data as it was, so the
// two disagree. Throws if the segments are malformed or no SOF0 turns up.
void patch_jpeg_size(const std::string& path, uint16_t width, uint16_t height) {
  std::string bytes = read_file(path);
  // Starts after the two-byte start marker; the bound keeps i + 8, the last byte touched, inside
  // the file.
  for (size_t i = 2; i + 9 < bytes.size();) {
    if (static_cast<uint8_t>(bytes[i]) != 0xFF) throw std::runtime_error("bad JPEG");
    uint8_t marker = static_cast<uint8_t>(bytes[i + 1]);
    size_t length = (static_cast<uint8_t>(bytes[i + 2]) << 8) | static_cast<uint8_t>(bytes[i + 3]);
    if (marker == 0xC0) {
      // Marker, length and precision take five bytes, then come height and width, high byte first:
      // a width of 640 is stored as 0x02, 0x80.
      bytes[i + 5] = static_cast<char>(height >> 8);
      bytes[i + 6] = static_cast<char>(height);
      bytes[i + 7] = static_cast<char>(width >> 8);
      bytes[i + 8] = static_cast<char>(width);
      write_file(path, bytes);
      return;
    }
    // The length counts its own two bytes but not the marker's: a segment of length 16 moves on by
    // 18.
    i += 2 + length;
  }
  throw std::runtime_error("no SOF0");
}

// The command goes through the shell, so paths in it need shell_quote. Only standard output is
// collected, and it is dropped when the exit status is not zero.
std::optional<std::string> run_command(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string output;
  char buffer[65536];
  // Reads to the end before closing, so a command with much output is not cut off; zero bytes are
  // kept.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  int status = ::pclose(pipe);
  if (status != 0) return std::nullopt;
  return output;
}

std::optional<Pnm> parse_pnm(const std::string& bytes) {
  std::istringstream in(bytes);
  std::string magic;
  uint32_t width = 0, height = 0, max = 0;
  in >> magic >> width >> height >> max;
  // A header that fails to parse, such as one with a comment line, leaves max at 0 and is turned
  // down here too.
  if ((magic != "P5" && magic != "P6") || max != 255) return std::nullopt;
  // Exactly one blank separates the header from the pixels. Skipping all whitespace would swallow
  // leading pixels with values such as 32.
  in.get();
  Pnm pnm;
  pnm.width = width;
  pnm.height = height;
  pnm.channels = magic == "P5" ? 1 : 3;
  pnm.pixels.resize(static_cast<size_t>(width) * height * pnm.channels);
  in.read(reinterpret_cast<char*>(pnm.pixels.data()), static_cast<std::streamsize>(pnm.pixels.size()));
  // Too few pixel bytes is a failure; bytes after the last pixel are ignored.
  if (!in) return std::nullopt;
  return pnm;
}

// Images of different shape score 0, so a minimum-quality check fails on them. If every sample
// differs by 1, the mean square error is 1 and the result about 48.1 dB.
double psnr(const Pnm& a, const Pnm& b) {
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 0.0;
  double sum = 0.0;
  for (size_t i = 0; i < a.pixels.size(); ++i) {
    double d = static_cast<double>(a.pixels[i]) - b.pixels[i];
    sum += d * d;
  }
  double mse = sum / static_cast<double>(a.pixels.size());
  // Identical images would divide by zero, so they get a fixed 99.
  return mse == 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// Walks the header segments and returns at the start of scan. A segment running past the end, or
// bytes without a scan, give nullopt.
std::optional<JpegStructure> parse_jpeg_structure(const std::string& bytes) {
  auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
  if (bytes.size() < 4 || byte(0) != 0xFF || byte(1) != 0xD8) return std::nullopt;
  JpegStructure s;
  // Four slots exist from the start; one left empty means the file did not define that table.
  s.quant_tables.resize(4);
  s.huffman_bits.resize(4);
  size_t i = 2;
  while (i + 4 <= bytes.size()) {
    if (byte(i) != 0xFF) return std::nullopt;
    int marker = byte(i + 1);
    size_t length = (byte(i + 2) << 8) | byte(i + 3);
    if (i + 2 + length > bytes.size()) return std::nullopt;
    size_t p = i + 4, end = i + 2 + length;
    if (marker >= 0xE0 && marker <= 0xEF) {
      s.app_markers.push_back(marker);
      if (marker == 0xE0 && bytes.compare(p, 5, std::string("JFIF\0", 5)) == 0) {
        s.jfif = true;
        s.jfif_major = byte(p + 5);
        s.jfif_minor = byte(p + 6);
        s.density_unit = byte(p + 7);
        s.x_density = (byte(p + 8) << 8) | byte(p + 9);
        s.y_density = (byte(p + 10) << 8) | byte(p + 11);
      }
    } else if (marker == 0xDB) {
      // One segment may carry several tables, each with its own leading byte for precision and id.
      while (p < end) {
        int precision = byte(p) >> 4, id = byte(p) & 15;
        ++p;
        std::vector<uint16_t> table;
        for (int k = 0; k < 64; ++k) {
          // A table takes 64 bytes, or 128 at 16-bit precision; values stay in the order of the
          // file.
          table.push_back(precision ? static_cast<uint16_t>((byte(p) << 8) | byte(p + 1)) : byte(p));
          p += precision ? 2 : 1;
        }
        s.quant_tables[id & 3] = table;
      }
    } else if (marker == 0xC4) {
      while (p < end) {
        int table_class = byte(p) >> 4, id = byte(p) & 15;
        ++p;
        // Sixteen counts, one per code length, precede the symbols; their sum tells how many
        // symbol bytes to skip.
        std::vector<uint8_t> counts(bytes.begin() + p, bytes.begin() + p + 16);
        size_t total = 0;
        for (uint8_t c : counts) total += c;
        // DC tables 0 and 1 go to slots 0 and 1, AC tables 0 and 1 to slots 2 and 3.
        s.huffman_bits[(table_class * 2 + id) & 3] = counts;
        p += 16 + total;
      }
    } else if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
      s.sof_marker = marker;
      s.height = (byte(p + 1) << 8) | byte(p + 2);
      s.width = (byte(p + 3) << 8) | byte(p + 4);
      int components = byte(p + 5);
      for (int c = 0; c < components; ++c) {
        // Each component has three bytes, the second holding both sampling factors: 0x22 gives (2,
        // 2), 0x11 gives (1, 1).
        int factors = byte(p + 6 + 3 * c + 1);
        s.sampling.emplace_back(factors >> 4, factors & 15);
      }
    } else if (marker == 0xDA) {
      // Compressed data follows, which has no segment lengths to walk by.
      return s;
    }
    i = end;
  }
  return std::nullopt;
}

}  // namespace upload_test
