/*
 * Compresses an in-memory image by feeding libjpeg one scanline at a time; the compressor, error
 * manager and output buffer share one heap state, so a normal return and an error jump both
 * release them.
 */
#include "imaging/jpeg_encode.h"

#include <cstdlib>
#include <memory>

#include "imaging/jpeg_error.h"

namespace {

struct JpegEncodeState {
  JpegErrorManager error{};
  jpeg_compress_struct info{};
  bool created = false;
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // The buffer jpeg_mem_dest allocates belongs to the caller, so destroying the compressor does
  // not free it.
  ~JpegEncodeState() {
    if (created) jpeg_destroy_compress(&info);
    std::free(buffer);
  }
};

}  // namespace

Result<std::string> encode_jpeg(const Image8& image, int quality) {
  auto state = std::make_unique<JpegEncodeState>();
  jpeg_compress_struct* info = &state->info;
  info->err = jpeg_std_error(&state->error.base);
  state->error.base.error_exit = jpeg_error_exit;
  state->error.base.emit_message = jpeg_quiet_message;
  // A libjpeg error in any call below resumes here with the message filled in.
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
  // For colour the defaults halve the chroma resolution; 1x1 keeps it full.
  for (int c = 0; c < info->num_components; ++c) {
    info->comp_info[c].h_samp_factor = 1;
    info->comp_info[c].v_samp_factor = 1;
  }
  jpeg_start_compress(info, TRUE);
  const size_t stride = static_cast<size_t>(image.width) * image.channels;
  while (info->next_scanline < info->image_height) {
    // For RGB 100 pixels wide the stride is 300, so row 2 starts at byte 600.
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + stride * info->next_scanline);
    jpeg_write_scanlines(info, &row, 1);
  }
  jpeg_finish_compress(info);
  return std::string(reinterpret_cast<const char*>(state->buffer), state->size);
}
