#include "services/image_codec.h"

#include <fcntl.h>
#include <png.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>

#include "utils/os_error.h"
#include "velunari/byte_reader.h"

// Errors inside libjpeg and libpng end in longjmp back to the setjmp of the
// function that called them. Everything those functions use after the jump
// lives in a heap-allocated state object created before setjmp, so no
// automatic variable changed after setjmp is read afterwards.

namespace {

struct FileCloser {
  void operator()(FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Only a regular file is read, and opening never waits on a FIFO or device.
Result<FilePtr> open_for_reading(const std::string& path) {
  auto fd = velunari::open_regular_file(path, O_RDONLY);
  if (!fd) return fail(os_error_text(fd.error().io_error().value()));
  FILE* file = ::fdopen(*fd, "rb");
  if (file == nullptr) {
    const int error = errno;
    ::close(*fd);
    return fail(os_error_text(error));
  }
  return FilePtr(file);
}

// Reads a regular file of at most 256 MiB into `bytes` from its current
// position; false (and the position unchanged) otherwise.
bool read_whole_file(FILE* file, std::vector<uint8_t>& bytes) {
  constexpr off_t kMostBytes = off_t{256} << 20;
  struct stat info {};
  if (::fstat(::fileno(file), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0 ||
      info.st_size > kMostBytes) {
    return false;
  }
  bytes.resize(static_cast<size_t>(info.st_size));
  const size_t read = std::fread(bytes.data(), 1, bytes.size(), file);
  if (read == 0 || std::ferror(file)) {
    std::clearerr(file);
    std::rewind(file);
    bytes.clear();
    return false;
  }
  // A file that shrank meanwhile ends where reading ended.
  bytes.resize(read);
  return true;
}

std::string limit_exceeded(uint64_t needed, uint64_t limit) {
  return "Memory limit exceeded: the decoded image needs " + std::to_string(needed) +
         " bytes, more than the limit of " + std::to_string(limit) + " bytes";
}

// Caps on the ancillary chunks of an upload PNG: how many are kept and how
// large one may grow in memory (libpng's own defaults).
constexpr png_uint_32 kPngChunkCacheMax = 1000;
constexpr png_alloc_size_t kPngChunkMallocMax = 8'000'000;

// ---- JPEG ------------------------------------------------------------------

struct JpegErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool reached_end_of_file = false;  // the decoder made up an end marker
};

void jpeg_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  std::longjmp(manager->jump, 1);
}

// The encoder's warnings are not fatal and nothing is printed.
void jpeg_quiet_message(j_common_ptr, int) {}

struct JpegDecodeState {
  JpegErrorManager error{};
  jpeg_decompress_struct info{};
  bool created = false;
  std::vector<uint8_t> bytes;    // the whole file, when read at once
  std::vector<uint8_t> rgb_row;  // CMYK rows converted to RGB
  ~JpegDecodeState() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

// Most corrupt-data warnings stay warnings (the decoder fills in what is
// wrong, as viewers do) and nothing is printed. But image data that ends
// early would come out as flat grey pixels, so a scan that runs out of data
// fails the decode. The file's end alone is noted: a single-scan file that
// lacks only its end marker has every pixel, a multi-scan one may lack scans.
void jpeg_decode_message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  if (info->err->msg_code == JWRN_JPEG_EOF) manager->reached_end_of_file = true;
  if (info->err->msg_code == JWRN_HIT_MARKER) jpeg_error_exit(info);
}

// CMYK and YCCK JPEGs come out of libjpeg as CMYK samples. Files with an Adobe
// marker (practically all of them) store inverted inks, 255 meaning no ink;
// others store plain inks. Without a colour profile the conversion is the
// simple one: each RGB channel is the product of its complementary ink and
// black, R = (255 - C)(255 - K) / 255 in plain inks.
void cmyk_to_rgb(const uint8_t* cmyk, uint8_t* rgb, uint32_t width, bool inverted) {
  for (uint32_t x = 0; x < width; ++x, cmyk += 4, rgb += 3) {
    unsigned c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
    if (!inverted) {
      c = 255 - c;
      m = 255 - m;
      y = 255 - y;
      k = 255 - k;
    }
    rgb[0] = static_cast<uint8_t>((c * k + 127) / 255);
    rgb[1] = static_cast<uint8_t>((m * k + 127) / 255);
    rgb[2] = static_cast<uint8_t>((y * k + 127) / 255);
  }
}

// ---- PNG -------------------------------------------------------------------

struct PngDecodeState {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string message;
  std::vector<uint8_t> rows;
  std::vector<png_bytep> row_pointers;
  ~PngDecodeState() {
    if (png != nullptr) png_destroy_read_struct(&png, info != nullptr ? &info : nullptr, nullptr);
  }
};

void png_error_handler(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngDecodeState*>(png_get_error_ptr(png));
  state->message = message != nullptr ? message : "PNG decoding failed";
  png_longjmp(png, 1);
}

void png_warning_handler(png_structp, png_const_charp) {}

// ---- encoder ---------------------------------------------------------------

struct JpegEncodeState {
  JpegErrorManager error{};
  jpeg_compress_struct info{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  ~JpegEncodeState() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

}  // namespace

Result<void> decode_jpeg_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink) {
  Result<FilePtr> file = open_for_reading(path);
  if (!file) return std::move(file).take_error();
  auto state = std::make_unique<JpegDecodeState>();
  jpeg_decompress_struct* info = &state->info;
  info->err = jpeg_std_error(&state->error.base);
  state->error.base.error_exit = jpeg_error_exit;
  state->error.base.emit_message = jpeg_decode_message;
  if (setjmp(state->error.jump)) return fail(state->error.message);

  jpeg_create_decompress(info);
  state->created = true;
  // From memory the decoder's fast Huffman path runs on every block, not only
  // where its stdio buffer happens to hold enough bytes.
  if (read_whole_file(file->get(), state->bytes)) {
    jpeg_mem_src(info, state->bytes.data(), static_cast<unsigned long>(state->bytes.size()));
  } else {
    jpeg_stdio_src(info, file->get());
  }
  jpeg_read_header(info, TRUE);

  const bool grey = info->jpeg_color_space == JCS_GRAYSCALE;
  const bool cmyk = info->jpeg_color_space == JCS_CMYK || info->jpeg_color_space == JCS_YCCK;
  const uint64_t needed = uint64_t{info->image_width} * info->image_height * (grey ? 1 : 3);
  if (needed > max_pixel_bytes) return fail(limit_exceeded(needed, max_pixel_bytes));

  info->out_color_space = grey ? JCS_GRAYSCALE : cmyk ? JCS_CMYK : JCS_EXT_RGBX;
  jpeg_start_decompress(info);
  const uint32_t width = info->output_width;
  const int out_components = info->output_components;
  DecodedLayout layout;
  layout.width = width;
  layout.height = info->output_height;
  layout.channels = grey ? 1 : 3;
  layout.pixel_stride = cmyk ? 3 : out_components;
  sink.begin(layout);

  const JDIMENSION batch = static_cast<JDIMENSION>(info->rec_outbuf_height);
  JSAMPARRAY rows = (*info->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(info), JPOOL_IMAGE,
                                               width * out_components, batch);
  if (cmyk) state->rgb_row.resize(static_cast<size_t>(width) * 3);
  const bool inverted = info->saw_Adobe_marker;
  while (info->output_scanline < info->output_height) {
    JDIMENSION read = jpeg_read_scanlines(info, rows, batch);
    for (JDIMENSION r = 0; r < read; ++r) {
      if (cmyk) {
        cmyk_to_rgb(rows[r], state->rgb_row.data(), width, inverted);
        sink.row(state->rgb_row.data());
      } else {
        sink.row(static_cast<const uint8_t*>(rows[r]));
      }
    }
  }
  if (state->error.reached_end_of_file && jpeg_has_multiple_scans(info)) {
    info->err->msg_code = JWRN_JPEG_EOF;
    (*info->err->format_message)(reinterpret_cast<j_common_ptr>(info), state->error.message);
    return fail(state->error.message);
  }
  // Whatever follows the last scanline is not needed; the state's destructor
  // releases the decoder without reading on to the end marker.
  return {};
}

Result<void> decode_png_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink) {
  Result<FilePtr> file = open_for_reading(path);
  if (!file) return std::move(file).take_error();
  auto state = std::make_unique<PngDecodeState>();
  state->png =
      png_create_read_struct(PNG_LIBPNG_VER_STRING, state.get(), png_error_handler, png_warning_handler);
  if (state->png == nullptr) return fail("PNG decoder could not be created");
  png_structp png = state->png;
  if (setjmp(png_jmpbuf(png))) return fail(state->message);

  state->info = png_create_info_struct(png);
  if (state->info == nullptr) png_error(png, "out of memory");
  png_infop info = state->info;
  png_init_io(png, file->get());
  // The pixel-buffer limit bounds the image, so lift libpng's width and
  // height limits. Text chunks are never needed here and are skipped
  // unread, so no compressed text is inflated; any other ancillary chunk is
  // held to fixed caps.
  png_set_user_limits(png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
  png_set_chunk_cache_max(png, kPngChunkCacheMax);
  png_set_chunk_malloc_max(png, kPngChunkMallocMax);
  static constexpr png_byte kTextChunks[] = {'t', 'E', 'X', 't', 0,   'z', 'T', 'X',
                                             't', 0,   'i', 'T', 'X', 't', 0};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kTextChunks, 3);
  png_read_info(png, info);

  const uint32_t width = png_get_image_width(png, info);
  const uint32_t height = png_get_image_height(png, info);
  const int bit_depth = png_get_bit_depth(png, info);
  const int color_type = png_get_color_type(png, info);
  const bool has_trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // The decoded format: palettes become RGB, low-bit grey 8-bit grey, and a
  // transparency chunk an alpha channel.
  int decoded_channels = (color_type & PNG_COLOR_MASK_PALETTE) ? 3 : png_get_channels(png, info);
  if (has_trns && !(color_type & PNG_COLOR_MASK_ALPHA)) ++decoded_channels;
  const uint64_t needed = uint64_t{width} * height * decoded_channels * (bit_depth == 16 ? 2 : 1);
  if (needed > max_pixel_bytes) return fail(limit_exceeded(needed, max_pixel_bytes));

  if (color_type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (color_type == PNG_COLOR_TYPE_GRAY && bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (bit_depth == 16 && std::endian::native == std::endian::little) png_set_swap(png);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);

  DecodedLayout layout;
  layout.width = width;
  layout.height = height;
  layout.channels = (png_get_color_type(png, info) & PNG_COLOR_MASK_COLOR) ? 3 : 1;
  layout.pixel_stride = png_get_channels(png, info);
  layout.bits = png_get_bit_depth(png, info) == 16 ? 16 : 8;
  const size_t row_bytes = png_get_rowbytes(png, info);
  auto deliver = [&](const uint8_t* row) {
    if (layout.bits == 16) {
      sink.row(reinterpret_cast<const uint16_t*>(row));
    } else {
      sink.row(row);
    }
  };
  sink.begin(layout);

  if (passes > 1) {
    // Interlaced rows are complete only after the last pass.
    state->rows.resize(row_bytes * height);
    state->row_pointers.resize(height);
    for (uint32_t y = 0; y < height; ++y) state->row_pointers[y] = state->rows.data() + row_bytes * y;
    png_read_image(png, state->row_pointers.data());
    for (uint32_t y = 0; y < height; ++y) deliver(state->row_pointers[y]);
  } else {
    state->rows.resize(row_bytes);
    for (uint32_t y = 0; y < height; ++y) {
      png_read_row(png, state->rows.data(), nullptr);
      deliver(state->rows.data());
    }
  }
  return {};
}

Result<std::string> encode_jpeg(const Image8& image, int quality) {
  auto state = std::make_unique<JpegEncodeState>();
  jpeg_compress_struct* info = &state->info;
  info->err = jpeg_std_error(&state->error.base);
  state->error.base.error_exit = jpeg_error_exit;
  state->error.base.emit_message = jpeg_quiet_message;
  if (setjmp(state->error.jump)) return fail(state->error.message);

  jpeg_create_compress(info);
  state->created = true;
  jpeg_mem_dest(info, &state->buffer, &state->size);
  info->image_width = image.width;
  info->image_height = image.height;
  info->input_components = image.channels;
  info->in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // Defaults: the Annex K quantisation and Huffman tables, a JFIF 1.01 header
  // with density 1:1 and no unit, baseline coding.
  jpeg_set_defaults(info);
  jpeg_set_quality(info, quality, TRUE);
  for (int c = 0; c < info->num_components; ++c) {
    info->comp_info[c].h_samp_factor = 1;
    info->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(info, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * image.channels;
  while (info->next_scanline < info->image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + stride * info->next_scanline);
    jpeg_write_scanlines(info, &row, 1);
  }
  jpeg_finish_compress(info);
  return std::string(reinterpret_cast<const char*>(state->buffer), state->size);
}
