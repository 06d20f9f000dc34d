#include "config/embedded_assets.h"

#include <brotli/decode.h>

bool decompress_embedded_asset(const EmbeddedAsset& asset, std::string& out) {
  out.resize(asset.plain_size);
  std::size_t decoded_size = out.size();
  // The plain size is stored with the stream, so one call decodes the file.
  BrotliDecoderResult result = BrotliDecoderDecompress(
      asset.compressed.size(), reinterpret_cast<const std::uint8_t*>(asset.compressed.data()),
      &decoded_size, reinterpret_cast<std::uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded_size != asset.plain_size) {
    out.clear();
    return false;
  }
  return true;
}
