/*
 * Shrinks or enlarges an image with a separable Lanczos filter while its rows arrive one at a
 * time. The constructor works out which inputs each output column and row draws on, and with what
 * weights. A pushed row is turned into floats, filtered to the output width and kept in a ring of
 * recent rows; once the ring holds the rows an output row needs, they are summed, scaled to 0..255
 * and appended to the output. Rows must be pushed in order from the first, and the output is
 * complete only after the last.
 */
#include "utils/lanczos_resample.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <type_traits>

namespace {

// Four float lanes: one RGB(x) pixel, or four taps of a grey row.
typedef float v4sf __attribute__((vector_size(16)));

inline v4sf load4(const float* p) {
  v4sf v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void store4(float* p, v4sf v) { std::memcpy(p, &v, sizeof v); }

// At 0 the limit is 1; the division would give 0/0, a NaN.
double sinc(double x) {
  if (x == 0.0) return 1.0;
  double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

// The window sinc(x / 3) fades the curve out towards 3. Between 1 and 2 the weight is negative:
// lanczos3(1.5) is about -0.212 * 0.637 = -0.135.
double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

// Negative weights can push a sum below 0 or above 255, and casting such a float would be
// undefined, so the clamp comes first. Adding 0.5 rounds to nearest: 99.6 becomes 100.1, then 100.
inline uint8_t to_byte(float value) {
  value = std::clamp(value, 0.0f, 255.0f);
  return static_cast<uint8_t>(value + 0.5f);
}

}  // namespace

// Example: 8 inputs to 4 outputs give ratio 2 and support 6. Output 0 has its centre at 1.0, so
// inputs 0 to 6 count: 7 taps, the window being cut off at the left edge.
LanczosResampler::Axis LanczosResampler::make_axis(uint32_t in_size, uint32_t out_size,
                                                   uint32_t tap_multiple) {
  Axis axis;
  axis.start.resize(out_size);
  axis.count.resize(out_size);
  axis.offset.resize(out_size);
  const double ratio = static_cast<double>(in_size) / out_size;
  // Shrinking widens the kernel by the ratio, so that inputs between the output centres still
  // count; enlarging keeps it at 3 inputs to each side.
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  std::vector<double> taps;
  for (uint32_t o = 0; o < out_size; ++o) {
    // Sample centres sit at pixel centres: output o covers input (o + 0.5) * ratio.
    const double centre = (o + 0.5) * ratio;
    int64_t left = static_cast<int64_t>(std::floor(centre - support));
    left = std::clamp<int64_t>(left, 0, in_size - 1);
    int64_t right = static_cast<int64_t>(std::ceil(centre + support));
    right = std::clamp<int64_t>(right, left + 1, in_size);
    taps.clear();
    double sum = 0.0;
    for (int64_t i = left; i < right; ++i) {
      double w = lanczos3((i - (centre - 0.5)) / scale);
      taps.push_back(w);
      sum += w;
    }
    if (sum == 0.0) {
      std::fill(taps.begin(), taps.end(), 1.0);
      sum = static_cast<double>(taps.size());
    }
    uint32_t count = static_cast<uint32_t>(taps.size());
    // Rounds up: 7 taps with a multiple of 4 make 8, the last one with weight 0.
    uint32_t padded = (count + tap_multiple - 1) / tap_multiple * tap_multiple;
    axis.start[o] = static_cast<uint32_t>(left);
    axis.count[o] = padded;
    axis.offset[o] = axis.weights.size();
    // Dividing by the sum makes the weights add up to 1, so a flat area keeps its value even where
    // an edge cuts taps off.
    for (double w : taps) axis.weights.push_back(static_cast<float>(w / sum));
    axis.weights.resize(axis.weights.size() + (padded - count), 0.0f);
    axis.max_count = std::max(axis.max_count, padded);
  }
  return axis;
}

LanczosResampler::LanczosResampler(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                                   uint32_t out_height, int channels, int pixel_stride, uint32_t max_sample)
    : in_width_(in_width),
      in_height_(in_height),
      out_width_(out_width),
      out_height_(out_height),
      channels_(channels),
      pixel_stride_(pixel_stride),
      lanes_(channels == 1 ? 1 : 4),
      output_scale_(255.0f / static_cast<float>(max_sample)),
      // Grey rows are filtered four taps at a time, so their tap lists are
      // padded to a multiple of 4 (and the row buffer by 4 zero samples).
      horizontal_(make_axis(in_width, out_width, channels == 1 ? 4 : 1)),
      vertical_(make_axis(in_height, out_height, 1)) {
  input_row_.assign(static_cast<size_t>(in_width) * lanes_ + 4, 0.0f);
  ring_.assign(static_cast<size_t>(vertical_.max_count) * out_width * lanes_, 0.0f);
  accumulator_.assign(static_cast<size_t>(out_width) * lanes_, 0.0f);
  output_.reserve(static_cast<size_t>(out_width) * out_height * channels);
}

void LanczosResampler::push_row(const uint8_t* samples) { push_samples(samples); }
void LanczosResampler::push_row(const uint16_t* samples) { push_samples(samples); }

template <typename Sample>
void LanczosResampler::push_samples(const Sample* samples) {
  float* row = input_row_.data();
  if (channels_ == 1) {
    for (uint32_t x = 0; x < in_width_; ++x) row[x] = samples[static_cast<size_t>(x) * pixel_stride_];
  } else if (std::is_same_v<Sample, uint8_t> && pixel_stride_ == 4) {
    // RGBX or RGBA bytes convert four at a time; the fourth lane is filtered
    // along but never read back.
    typedef uint8_t v4u8 __attribute__((vector_size(4)));
    for (uint32_t x = 0; x < in_width_; ++x) {
      v4u8 pixel;
      // The branch is compiled for uint16_t samples too, though it never runs for them; the cast
      // is what lets that instance build.
      std::memcpy(&pixel, reinterpret_cast<const uint8_t*>(samples) + 4 * static_cast<size_t>(x),
                  sizeof pixel);
      store4(row + 4 * static_cast<size_t>(x), __builtin_convertvector(pixel, v4sf));
    }
  } else {
    for (uint32_t x = 0; x < in_width_; ++x) {
      const Sample* p = samples + static_cast<size_t>(x) * pixel_stride_;
      float* q = row + 4 * static_cast<size_t>(x);
      q[0] = p[0];
      q[1] = p[1];
      q[2] = p[2];
    }
  }
  const size_t row_floats = static_cast<size_t>(out_width_) * lanes_;
  // Overwrites the row max_count places back. Output rows that needed it have already been
  // emitted, because each leaves on the push that completes its window.
  float* filtered = ring_.data() + (rows_in_ % vertical_.max_count) * row_floats;
  filter_row_horizontally(filtered);
  ++rows_in_;
  emit_ready_rows();
}

void LanczosResampler::filter_row_horizontally(float* out) const {
  const float* row = input_row_.data();
  const float* weights = horizontal_.weights.data();
  if (channels_ == 1) {
    for (uint32_t o = 0; o < out_width_; ++o) {
      const float* in = row + horizontal_.start[o];
      const float* w = weights + horizontal_.offset[o];
      v4sf acc = {0, 0, 0, 0};
      for (uint32_t k = 0; k < horizontal_.count[o]; k += 4) acc += load4(in + k) * load4(w + k);
      out[o] = acc[0] + acc[1] + acc[2] + acc[3];
    }
    return;
  }
  // Four accumulators keep four independent add chains in flight.
  for (uint32_t o = 0; o < out_width_; ++o) {
    const float* in = row + 4 * static_cast<size_t>(horizontal_.start[o]);
    const float* w = weights + horizontal_.offset[o];
    const uint32_t count = horizontal_.count[o];
    v4sf a0 = {0, 0, 0, 0}, a1 = a0, a2 = a0, a3 = a0;
    uint32_t k = 0;
    for (; k + 4 <= count; k += 4) {
      a0 += load4(in + 4 * k) * w[k];
      a1 += load4(in + 4 * k + 4) * w[k + 1];
      a2 += load4(in + 4 * k + 8) * w[k + 2];
      a3 += load4(in + 4 * k + 12) * w[k + 3];
    }
    for (; k < count; ++k) a0 += load4(in + 4 * k) * w[k];
    store4(out + 4 * static_cast<size_t>(o), (a0 + a1) + (a2 + a3));
  }
}

void LanczosResampler::emit_ready_rows() {
  const size_t row_floats = static_cast<size_t>(out_width_) * lanes_;
  // With 8 rows to 4, output row 0 needs rows 0 to 6 and leaves on the seventh push; rows 1 to 3
  // need row 7 and leave together on the eighth. The vertical windows are unpadded, since a padded
  // one could wait for a row past the last.
  while (rows_out_ < out_height_ && vertical_.start[rows_out_] + vertical_.count[rows_out_] <= rows_in_) {
    const uint32_t start = vertical_.start[rows_out_];
    const uint32_t count = vertical_.count[rows_out_];
    const float* w = vertical_.weights.data() + vertical_.offset[rows_out_];
    float* acc = accumulator_.data();
    std::fill(accumulator_.begin(), accumulator_.end(), 0.0f);
    for (uint32_t k = 0; k < count; ++k) {
      const float* in = ring_.data() + ((start + k) % vertical_.max_count) * row_floats;
      const float weight = w[k];
      size_t i = 0;
      for (; i + 4 <= row_floats; i += 4) store4(acc + i, load4(acc + i) + load4(in + i) * weight);
      // Finishes a grey row whose width is not a multiple of 4.
      for (; i < row_floats; ++i) acc[i] += in[i] * weight;
    }
    if (channels_ == 1) {
      for (uint32_t x = 0; x < out_width_; ++x) output_.push_back(to_byte(acc[x] * output_scale_));
    } else {
      for (uint32_t x = 0; x < out_width_; ++x) {
        const float* p = acc + 4 * static_cast<size_t>(x);
        output_.push_back(to_byte(p[0] * output_scale_));
        output_.push_back(to_byte(p[1] * output_scale_));
        output_.push_back(to_byte(p[2] * output_scale_));
      }
    }
    ++rows_out_;
  }
}

std::vector<uint8_t> LanczosResampler::take_output() { return std::move(output_); }
