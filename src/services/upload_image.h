// The small JPEG that travels, base64-encoded, in every keyword request.
#pragma once

#include <cstdint>
#include <string>

#include "utils/result.h"

struct UploadImage {
  std::string base64;      // standard alphabet, "=" padding, no line breaks
  std::string media_type;  // always "image/jpeg"
};

struct UploadSize {
  uint32_t width;
  uint32_t height;
  bool operator==(const UploadSize&) const = default;
};

// The size a decoded width x height image is sent at: a box fitting 384 x 384
// is worked out in single precision (sizes truncated); an image of exactly
// the box's size is sent unchanged, any other is fitted into the box again in
// double precision (rounded, at least 1) and resampled to that.
UploadSize upload_image_size(uint32_t width, uint32_t height);

// Decodes the JPEG or PNG at `file_path` (decoder chosen by the extension,
// letter case ignored), fits it within 384 x 384 pixels (enlarging small
// images) with a Lanczos3 resampler, drops any alpha channel, reduces samples
// to 8 bits and encodes a baseline JFIF JPEG at quality 75 without chroma
// subsampling (one component for grey images, three for colour).
// Decoding is refused when the decoded pixels would take more than 512 MiB.
// Failure texts:
//   "Image file not found: <path>"
//   "Failed to read file metadata: <os text> (os error N)"
//   "Image file is empty: <path>"
//   "Failed to open image '<path>': <decoder text>. The file may be corrupted
//    or in an unsupported format."
//   "<encoder text>" when encoding fails
// Synchronous and CPU-bound (runs on the caller's thread); the caller holds
// FILE_SERVICE around the call. The file is only read.
Result<UploadImage> read_image_base64(const std::string& file_path);
