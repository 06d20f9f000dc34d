// Upload-image preparation, stage by stage (decode, resize, encode, base64)
// and whole, on the image files given on the command line.
//
//   bench_upload_image [benchmark flags] FILE...   stage timings
//   bench_upload_image --once FILE                 one whole preparation
//                                                  (bench_upload_once does
//                                                  it in a leaner process)
//   bench_upload_image --make-fixtures DIR         writes the benchmark images
#include "services/upload_image.h"

#include <benchmark/benchmark.h>
#include <jpeglib.h>
#include <openssl/evp.h>
#include <png.h>
#include <stdio.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "imaging/jpeg_decode.h"
#include "imaging/jpeg_encode.h"
#include "imaging/lanczos_resample.h"
#include "imaging/png_decode.h"
#include "photo_fixture.h"

namespace {

// The comparison ignores case, so "A.PNG" counts. A name of four characters or fewer never does,
// which also keeps the pointer arithmetic inside the string.
bool is_png(const std::string& path) {
  return path.size() > 4 && strcasecmp(path.c_str() + path.size() - 4, ".png") == 0;
}

// The file name alone picks the decoder: whatever does not end in ".png" goes to the JPEG one,
// whatever its content.
Result<void> decode(const std::string& path, DecodedRowSink& sink) {
  return is_png(path) ? decode_png_file(path, uint64_t{1} << 40, sink)
                      : decode_jpeg_file(path, uint64_t{1} << 40, sink);
}

// Drops the rows, so the decode stage is timed without the cost of storing pixels. DoNotOptimize
// keeps the compiler from treating the row pointer as unused.
struct NullSink : DecodedRowSink {
  void begin(const DecodedLayout& layout) override { this->layout = layout; }
  void row(const uint8_t* samples) override { benchmark::DoNotOptimize(samples); }
  void row(const uint16_t* samples) override { benchmark::DoNotOptimize(samples); }
  DecodedLayout layout;
};

// Keeps every decoded row, so that resizing can be timed on its own.
struct KeepSink : DecodedRowSink {
  // Must run before the first row, because both row overloads copy row_bytes bytes. The stride
  // counts samples, not bytes: 4000 pixels of stride 4 at 16 bits give 4000 * 4 * 2 = 32000 bytes
  // a row. The cast comes first so that the product is computed in size_t.
  void begin(const DecodedLayout& layout) override {
    this->layout = layout;
    row_bytes = static_cast<size_t>(layout.width) * layout.pixel_stride * (layout.bits / 8);
    pixels.reserve(row_bytes * layout.height);
  }
  void row(const uint8_t* samples) override { pixels.insert(pixels.end(), samples, samples + row_bytes); }
  // Samples are kept as raw bytes in the machine's own byte order, and resize() reads them back
  // the same way.
  void row(const uint16_t* samples) override {
    auto* bytes = reinterpret_cast<const uint8_t*>(samples);
    pixels.insert(pixels.end(), bytes, bytes + row_bytes);
  }
  DecodedLayout layout;
  size_t row_bytes = 0;
  std::vector<uint8_t> pixels;
};

// Replays the kept rows from top to bottom through a new resampler and takes the output after the
// last one. Channels and stride are passed separately, since the distance between pixels need not
// equal the number of channels resampled.
Image8 resize(const KeepSink& image) {
  const DecodedLayout& l = image.layout;
  UploadSize size = upload_image_size(l.width, l.height);
  LanczosResampler resampler(l.width, l.height, size.width, size.height, l.channels, l.pixel_stride,
                             l.bits == 16 ? 65535 : 255);
  for (uint32_t y = 0; y < l.height; ++y) {
    const uint8_t* row = image.pixels.data() + image.row_bytes * y;
    // The pointer type selects the push_row overload, so it has to agree with the depth that set
    // the maximum sample value above.
    if (l.bits == 16) {
      resampler.push_row(reinterpret_cast<const uint16_t*>(row));
    } else {
      resampler.push_row(row);
    }
  }
  return Image8{size.width, size.height, l.channels, resampler.take_output()};
}

void register_stages(const std::string& path) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path becomes the name.
  const std::string name = path.substr(path.rfind('/') + 1);
  // The lambdas hold the path by value because they run only later, from RunSpecifiedBenchmarks,
  // when this function has returned.
  benchmark::RegisterBenchmark(("decode/" + name).c_str(), [path](benchmark::State& state) {
    for (auto _ : state) {
      NullSink sink;
      if (!decode(path, sink)) state.SkipWithError("decode failed");
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("resize/" + name).c_str(), [path](benchmark::State& state) {
    // Decoding stays outside the timed loop; here and in the next two stages only the loop body
    // counts.
    KeepSink image;
    if (!decode(path, image)) return state.SkipWithError("decode failed");
    for (auto _ : state) benchmark::DoNotOptimize(resize(image));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("encode/" + name).c_str(), [path](benchmark::State& state) {
    KeepSink image;
    if (!decode(path, image)) return state.SkipWithError("decode failed");
    Image8 small = resize(image);
    for (auto _ : state) benchmark::DoNotOptimize(encode_jpeg(small, 75));
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("base64/" + name).c_str(), [path](benchmark::State& state) {
    KeepSink image;
    if (!decode(path, image)) return state.SkipWithError("decode failed");
    Result<std::string> jpeg = encode_jpeg(resize(image), 75);
    // EVP_EncodeBlock writes 4 characters for every 3 bytes begun, plus a terminating NUL. For 100
    // bytes this reserves 4 * (33 + 1) + 1 = 137, exactly enough; a multiple of 3 leaves 4 spare.
    // The buffer is reused, so no allocation is timed.
    std::string text(4 * (jpeg->size() / 3 + 1) + 1, '\0');
    for (auto _ : state) {
      benchmark::DoNotOptimize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                               reinterpret_cast<const unsigned char*>(jpeg->data()),
                                               static_cast<int>(jpeg->size())));
    }
  })->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("whole/" + name).c_str(), [path](benchmark::State& state) {
    for (auto _ : state) {
      Result<UploadImage> result = read_image_base64(path);
      if (!result) return state.SkipWithError(result.error().c_str());
      benchmark::DoNotOptimize(result->base64.data());
    }
  })->Unit(benchmark::kMillisecond);
}

void write_rgba16_png(const std::string& path, uint32_t width, uint32_t height) {
  FILE* file = std::fopen(path.c_str(), "wb");
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_init_io(png, file);
  png_set_IHDR(png, info, width, height, 16, PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  // The fixed seed makes each run draw the same pixels.
  std::minstd_rand noise(11);
  // Four channels of two bytes each make 8 bytes a pixel.
  std::vector<uint8_t> row(static_cast<size_t>(width) * 8);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint32_t n = noise();
      for (int c = 0; c < 4; ++c) {
        // Alpha rises from left to right, from 0 to just under full: at x = 2000 of 4000 it is
        // 32767. Colours are 8-bit samples widened by 257, so 128 becomes 32896, with noise added
        // in the low bits.
        uint16_t v = c == 3 ? static_cast<uint16_t>(x * 65535 / width)
                            : static_cast<uint16_t>(photo_sample(x, y, c, n >> (c * 5)) * 257 + (n & 0xFF));
        // PNG stores 16-bit samples with the high byte first, so the bytes are written out by
        // hand, whatever the machine's order.
        row[x * 8 + c * 2] = static_cast<uint8_t>(v >> 8);
        row[x * 8 + c * 2 + 1] = static_cast<uint8_t>(v);
      }
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

}  // namespace

int main(int argc, char** argv) {
  // Both private modes are handled before Google Benchmark sees the arguments, and only with
  // exactly one operand.
  if (argc == 3 && std::strcmp(argv[1], "--once") == 0) {
    Result<UploadImage> result = read_image_base64(argv[2]);
    if (!result) {
      std::fprintf(stderr, "%s\n", result.error().c_str());
      return 1;
    }
    return 0;
  }
  if (argc == 3 && std::strcmp(argv[1], "--make-fixtures") == 0) {
    const std::string dir = argv[2];
    write_photo_jpeg(dir + "/photo_12mp.jpg", 4240, 2832);
    write_photo_jpeg(dir + "/photo_24mp.jpg", 6016, 4016);
    write_photo_jpeg(dir + "/photo_50mp.jpg", 8688, 5792);
    // Only the shading repeats at 8688; the grain is drawn anew for each pixel, so the halves are
    // not identical.
    write_photo_jpeg(dir + "/photo_100mp.jpg", 2 * 8688, 5792, 92, 8688);
    write_photo_jpeg(dir + "/small_100x50.jpg", 100, 50);
    write_rgba16_png(dir + "/rgba16_4000x3000.png", 4000, 3000);
    return 0;
  }
  // Initialize removes the flags it knows from argv and lowers argc, so what remains is taken as
  // image files. Their stages must be registered before the run starts.
  benchmark::Initialize(&argc, argv);
  for (int i = 1; i < argc; ++i) register_stages(argv[i]);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
