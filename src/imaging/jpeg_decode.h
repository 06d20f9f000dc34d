// JPEG decoding into a row sink (libjpeg-turbo), on the sink's helpers too
// where it offers any.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/decoded_rows.h"
#include "utils/result.h"

// Decodes the whole JPEG at `path` (grey, YCbCr, RGB, CMYK or YCCK; the last
// two are converted to RGB) into `sink`: 1 or 3 channels of 8 bits, RGB rows
// with a fourth padding sample. Fails, before anything is allocated for the
// pixels, when the decoded image (1 or 3 bytes per pixel) would take more
// than `max_pixel_bytes`, and when image data ends early (a scan runs out of
// data, or a multi-scan file lacks scans); other corrupt data is filled in
// as libjpeg does. No orientation is applied. A single-scan JPEG of any size
// is decoded on the sink's helpers too, when it offers any, with the same
// rows as on one thread; its coefficients pass through a ring of a few
// strips, so the memory this takes stays flat. Failure texts are the
// decoder's description of the error. REQUIRES: `sink` outlives the call.
Result<void> decode_jpeg_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink);
