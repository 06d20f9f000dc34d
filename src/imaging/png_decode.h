// PNG decoding into a row sink (libpng).
#pragma once

#include <cstdint>
#include <string>

#include "imaging/decoded_rows.h"
#include "utils/result.h"

// Decodes the whole PNG at `path` (any type; palettes expanded to RGB,
// low-bit grey to 8 bits, a transparency chunk to an alpha channel, alpha
// kept in the stride, 16-bit samples kept in host order) into `sink`, row by
// row on the calling thread; the sink's helpers are not asked for. Fails,
// before anything is allocated for the pixels, when the decoded image (its
// channels including alpha, 1 or 2 bytes each) would take more than
// `max_pixel_bytes`. Text chunks are skipped unread; other ancillary chunks
// are held to libpng's default caps. Failure texts are libpng's description
// of the error. REQUIRES: `sink` outlives the call.
Result<void> decode_png_file(const std::string& path, uint64_t max_pixel_bytes, DecodedRowSink& sink);
