#include "imaging/png_decode.h"

#include <png.h>

#include <bit>
#include <memory>
#include <vector>

#include "imaging/image_file.h"

// Errors inside libpng end in longjmp back to the setjmp of the function
// that called it. Everything that function uses after the jump lives in a
// heap-allocated state object created before setjmp, so no automatic
// variable changed after setjmp is read afterwards.

namespace {

// Caps on the ancillary chunks of an upload PNG: how many are kept and how
// large one may grow in memory (libpng's own defaults).
constexpr png_uint_32 kPngChunkCacheMax = 1000;
constexpr png_alloc_size_t kPngChunkMallocMax = 8'000'000;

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

}  // namespace

Result<void> decode_png_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink) {
  Result<ImageFile> file = open_image_file(path);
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
  if (needed > max_pixel_bytes) return fail(pixel_limit_exceeded(needed, max_pixel_bytes));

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