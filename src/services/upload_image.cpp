#include "services/upload_image.h"

#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <thread>

#include "imaging/jpeg_decode.h"
#include "imaging/jpeg_encode.h"
#include "imaging/lanczos_resample.h"
#include "imaging/png_decode.h"
#include "runtime/executors.h"
#include "utils/os_error.h"
#include "velunari/png.h"

namespace {

constexpr uint32_t kBoxSide = 384;
constexpr uint64_t kMaxPixelBytes = 536870912;  // 512 MiB
constexpr int kQuality = 75;

template <typename Float>
Float min_ignoring_nan(Float a, Float b) {
  if (std::isnan(a)) return b;
  if (std::isnan(b)) return a;
  return std::min(a, b);
}

// Float to unsigned 32-bit: toward zero, NaN and negatives 0, saturating.
template <typename Float>
uint32_t to_u32_saturating(Float value) {
  if (!(value > 0)) return 0;
  if (value >= static_cast<Float>(4294967296.0)) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(value);
}

using Size = UploadSize;

// Images of at least this many pixels are resampled on the worker pool too.
constexpr uint64_t kParallelPixels = 1 << 20;

// The worker pool's threads, less the caller's, that can run at once: no more
// than the processors this process may use.
unsigned resampling_helpers() {
  static const unsigned helpers = [] {
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
      threads = std::min(threads, static_cast<unsigned>(std::max(1, CPU_COUNT(&allowed))));
    }
    return threads - 1;
  }();
  return helpers;
}

LanczosResampler::Parallel on_worker_pool() {
  return {[](std::function<void()> task) { asio::post(worker_pool(), std::move(task)); },
          resampling_helpers()};
}

// The box the image must fit in, worked out in single precision.
Size fitting_box(Size image) {
  const float w = static_cast<float>(image.width);
  const float h = static_cast<float>(image.height);
  const float side = static_cast<float>(kBoxSide);
  const float ratio = min_ignoring_nan(side / w, side / h);
  return {to_u32_saturating(w * ratio), to_u32_saturating(ratio * h)};
}

// The size the image is resampled to: fitted inside the box once more, in
// double precision, rounded half away from zero and at least 1.
Size resampled_size(Size image, Size box) {
  const double w = image.width;
  const double h = image.height;
  const double r = min_ignoring_nan(box.width / w, box.height / h);
  return {std::max<uint32_t>(1, to_u32_saturating(std::round(w * r))),
          std::max<uint32_t>(1, to_u32_saturating(std::round(h * r)))};
}

// Collects the decoded rows as the 8-bit grey or RGB image to encode: drops
// alpha (without blending), reduces 16-bit samples, and resamples unless the
// image already has the size of its box.
class UploadPixels : public DecodedRowSink {
 public:
  void begin(const DecodedLayout& layout) override {
    layout_ = layout;
    const Size source{layout.width, layout.height};
    const Size target = upload_image_size(layout.width, layout.height);
    image_.channels = layout.channels;
    if (target == source) {
      image_.width = layout.width;
      image_.height = layout.height;
      image_.pixels.reserve(static_cast<size_t>(layout.width) * layout.height * layout.channels);
      return;
    }
    image_.width = target.width;
    image_.height = target.height;
    const bool large = uint64_t{layout.width} * layout.height >= kParallelPixels;
    resampler_ = std::make_unique<LanczosResampler>(
        layout.width, layout.height, target.width, target.height, layout.channels, layout.pixel_stride,
        layout.bits == 16 ? 65535 : 255, large ? on_worker_pool() : LanczosResampler::Parallel{});
  }
  void row(const uint8_t* samples) override { take_row(samples); }
  void row(const uint16_t* samples) override { take_row(samples); }
  // A resampler with helpers filters rows in any order, so the decoder may
  // use the same helpers.
  Helpers helpers() override {
    if (!resampler_ || !resampler_->takes_rows_in_any_order()) return {};
    LanczosResampler::Parallel pool = on_worker_pool();
    return {std::move(pool.post), pool.helpers};
  }
  void rows_at(uint32_t y, const uint8_t* const* rows, uint32_t count) override {
    resampler_->push_rows_at(y, rows, count);
  }

  Image8 finish() {
    if (resampler_) image_.pixels = resampler_->take_output();
    return std::move(image_);
  }

 private:
  template <typename Sample>
  void take_row(const Sample* samples) {
    if (resampler_) {
      resampler_->push_row(samples);
      return;
    }
    for (uint32_t x = 0; x < layout_.width; ++x) {
      const Sample* pixel = samples + static_cast<size_t>(x) * layout_.pixel_stride;
      for (int c = 0; c < layout_.channels; ++c) {
        // 16-bit samples are rounded to the nearest 8-bit value (v / 257).
        image_.pixels.push_back(sizeof(Sample) == 1 ? static_cast<uint8_t>(pixel[c])
                                                    : static_cast<uint8_t>((pixel[c] + 128u) / 257u));
      }
    }
  }

  DecodedLayout layout_;
  Image8 image_;
  std::unique_ptr<LanczosResampler> resampler_;
};

}  // namespace

UploadSize upload_image_size(uint32_t width, uint32_t height) {
  const Size source{width, height};
  const Size box = fitting_box(source);
  return box == source ? source : resampled_size(source, box);
}

namespace {

enum class Decoder { kJpeg, kPng };

// The decoder named by the file name's extension, letter case ignored.
Result<Decoder> decoder_for(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const std::string::size_type dot = name.rfind('.');
  // A leading dot starts a hidden name, not an extension.
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) {
    return fail("The image format could not be determined from the file name");
  }
  std::string extension = name.substr(dot + 1);
  std::string lower = extension;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "jpg" || lower == "jpeg") return Decoder::kJpeg;
  if (lower == "png") return Decoder::kPng;
  return fail("The file extension ." + extension + " is not a supported image format");
}

// A PNG whose metadata write-back would be refused (no IEND, no image data)
// is not worth sending; any other fault is left to the decoder to describe.
Result<void> check_png_is_whole(const std::string& path) {
  auto reader = velunari::FileReader::open(path);
  if (!reader) return {};
  std::array<uint8_t, 8> signature{};
  auto got = velunari::read_up_to(*reader, signature);
  if (!got || *got != signature.size() || signature != velunari::PNG_SIGNATURE) return {};
  auto checked = velunari::check_png_chunk_sequence(*reader);
  if (!checked && checked.error().kind() == velunari::MetaErrorKind::InvalidPng)
    return fail(checked.error().text());
  return {};
}

std::string base64_encode(const std::string& bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(length));
  return text;
}

}  // namespace

Result<UploadImage> read_image_base64(const std::string& file_path) {
  struct stat info {};
  if (::stat(file_path.c_str(), &info) != 0) return fail("Image file not found: " + file_path);
  if (::stat(file_path.c_str(), &info) != 0)
    return fail("Failed to read file metadata: " + os_error_text(errno));
  if (info.st_size == 0) return fail("Image file is empty: " + file_path);

  UploadPixels pixels;
  Result<void> decoded = [&]() -> Result<void> {
    Result<Decoder> decoder = decoder_for(file_path);
    if (!decoder) return std::move(decoder).take_error();
    if (*decoder == Decoder::kJpeg) return decode_jpeg_file(file_path, kMaxPixelBytes, pixels);
    if (auto whole = check_png_is_whole(file_path); !whole) return whole;
    return decode_png_file(file_path, kMaxPixelBytes, pixels);
  }();
  if (!decoded) {
    return fail("Failed to open image '" + file_path + "': " + decoded.error() +
                ". The file may be corrupted or in an unsupported format.");
  }

  Result<std::string> jpeg = encode_jpeg(pixels.finish(), kQuality);
  if (!jpeg) return std::move(jpeg).take_error();
  return UploadImage{base64_encode(*jpeg), "image/jpeg"};
}
