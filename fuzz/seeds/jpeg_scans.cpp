// Writes small baseline JPEGs of the layouts cameras and editors use (with
// and without restart markers, standard and optimised tables) for the scan
// decoder's target.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Seed {
  const char* name;
  int width, height, components, h_samp, v_samp, restart_rows, quality;
  bool optimize;
};

void write(const fs::path& folder, const Seed& seed) {
  jpeg_compress_struct info{};
  jpeg_error_mgr error{};
  info.err = jpeg_std_error(&error);
  jpeg_create_compress(&info);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = seed.width;
  info.image_height = seed.height;
  info.input_components = seed.components;
  info.in_color_space = seed.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, seed.quality, TRUE);
  info.optimize_coding = seed.optimize ? TRUE : FALSE;
  info.comp_info[0].h_samp_factor = seed.h_samp;
  info.comp_info[0].v_samp_factor = seed.v_samp;
  info.restart_in_rows = seed.restart_rows;
  jpeg_start_compress(&info, TRUE);
  std::vector<JSAMPLE> row(static_cast<size_t>(seed.width) * seed.components);
  for (int y = 0; y < seed.height; ++y) {
    for (size_t i = 0; i < row.size(); ++i) {
      const unsigned grain =
          (static_cast<unsigned>(i) * 2654435761u ^ static_cast<unsigned>(y) * 40503u) >> 11 & 0x3F;
      row[i] = static_cast<JSAMPLE>((i / 4 + static_cast<size_t>(y) * 3 + grain) & 0xFF);
    }
    JSAMPROW pointer = row.data();
    jpeg_write_scanlines(&info, &pointer, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  fs::create_directories(folder);
  std::ofstream(folder / (std::string(seed.name) + ".jpg"), std::ios::binary)
      .write(reinterpret_cast<const char*>(buffer), static_cast<std::streamsize>(size));
  std::free(buffer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path folder = fs::path(argv[1]) / "jpeg_scan";
  const Seed seeds[] = {
      {"420", 64, 48, 3, 2, 2, 0, 90, false},
      {"422_restarts", 48, 40, 3, 2, 1, 1, 80, false},
      {"444_q100_optimised", 40, 32, 3, 1, 1, 0, 100, true},
      {"grey_restarts", 56, 24, 1, 1, 1, 2, 95, false},
      {"grey_q30_optimised", 33, 17, 1, 1, 1, 0, 30, true},
  };
  for (const Seed& seed : seeds) write(folder, seed);
  return 0;
}
