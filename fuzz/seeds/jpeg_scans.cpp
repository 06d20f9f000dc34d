// Writes small baseline JPEGs of the layouts cameras and editors use (with
// and without restart markers, standard and optimised tables) for the scan
// decoder's target.
#include <filesystem>
#include <fstream>
#include <string>

#include "jpeg_layout.h"

namespace fs = std::filesystem;
using upload_test::JpegLayout;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = fs::path(argv[1]) / "jpeg_scan";
  fs::create_directories(folder);
  const JpegLayout seeds[] = {
      {"420", 64, 48, JCS_RGB, 2, 2, 0},
      {"422_restarts", 48, 40, JCS_RGB, 2, 1, 1, 80},
      {"444_q100_optimised", 40, 32, JCS_RGB, 1, 1, 0, 100, true},
      {"grey_restarts", 56, 24, JCS_GRAYSCALE, 1, 1, 2, 95},
      {"grey_q30_optimised", 33, 17, JCS_GRAYSCALE, 1, 1, 0, 30, true},
      {"cmyk", 24, 16, JCS_CMYK, 1, 1, 0},
  };
  for (const JpegLayout& seed : seeds) {
    const std::string bytes = upload_test::encode_jpeg_layout(seed);
    std::ofstream(folder / (std::string(seed.name) + ".jpg"), std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  return 0;
}
