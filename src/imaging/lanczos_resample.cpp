#include "imaging/lanczos_resample.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <new>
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

double sinc(double x) {
  if (x == 0.0) return 1.0;
  double a = x * std::numbers::pi;
  return std::sin(a) / a;
}

double lanczos3(double x) { return std::abs(x) < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0; }

inline uint8_t to_byte(float value) {
  value = std::clamp(value, 0.0f, 255.0f);
  return static_cast<uint8_t>(value + 0.5f);
}

// AVX2 forms of the hot loops, chosen at run time. Each one does, lane by
// lane, exactly the multiplications and additions of the portable loop it
// replaces, in the same order: only more lanes run at once. The target
// deliberately leaves out FMA, so that no product and sum are fused into one
// differently rounded step.
const bool kHaveAvx2 = __builtin_cpu_supports("avx2");

// RGBX/RGBA bytes to floats, four lanes per pixel.
__attribute__((target("avx2"))) void bytes4_to_floats_avx2(const uint8_t* samples, float* row,
                                                           uint32_t width) {
  uint32_t x = 0;
  for (; x + 4 <= width; x += 4) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + 4 * size_t{x}));
    _mm256_storeu_ps(row + 4 * size_t{x}, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(bytes)));
    _mm256_storeu_ps(row + 4 * size_t{x} + 8,
                     _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(bytes, 8))));
  }
  for (; x < width; ++x) {
    for (int c = 0; c < 4; ++c) row[4 * size_t{x} + c] = samples[4 * size_t{x} + c];
  }
}

// One output pixel of the colour filter: four accumulators a0..a3 of four
// lanes, tap k going to a(k mod 4) while four taps remain, the rest to a0,
// summed as (a0 + a1) + (a2 + a3). Here a0|a1 and a2|a3 share a register.
struct ColourTaps {
  const float* in;
  const float* w;
  uint32_t count;
};

__attribute__((target("avx2"), always_inline)) inline void colour_step_avx2(const ColourTaps& t, uint32_t k,
                                                                            __m256& a01, __m256& a23) {
  // w[k..k+3] in both halves, then w[k] | w[k+1] and w[k+2] | w[k+3]
  // picked within each half.
  const __m256i low = _mm256_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1);
  const __m256i high = _mm256_setr_epi32(2, 2, 2, 2, 3, 3, 3, 3);
  const __m256 w4 = _mm256_broadcast_ps(reinterpret_cast<const __m128*>(t.w + k));
  a01 =
      _mm256_add_ps(a01, _mm256_mul_ps(_mm256_loadu_ps(t.in + 4 * size_t{k}), _mm256_permutevar_ps(w4, low)));
  a23 = _mm256_add_ps(
      a23, _mm256_mul_ps(_mm256_loadu_ps(t.in + 4 * size_t{k} + 8), _mm256_permutevar_ps(w4, high)));
}

__attribute__((target("avx2"))) inline void colour_finish_avx2(const ColourTaps& t, uint32_t k, __m256 a01,
                                                               __m256 a23, float* out) {
  for (; k + 4 <= t.count; k += 4) colour_step_avx2(t, k, a01, a23);
  __m128 a0 = _mm256_castps256_ps128(a01);
  const __m128 a1 = _mm256_extractf128_ps(a01, 1);
  const __m128 a2 = _mm256_castps256_ps128(a23);
  const __m128 a3 = _mm256_extractf128_ps(a23, 1);
  for (; k < t.count; ++k)
    a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(t.in + 4 * size_t{k}), _mm_set1_ps(t.w[k])));
  _mm_storeu_ps(out, _mm_add_ps(_mm_add_ps(a0, a1), _mm_add_ps(a2, a3)));
}

// Four output pixels at a time, so that eight add chains are in flight.
__attribute__((target("avx2"))) void filter_colour_row_avx2(const float* row, float* out,
                                                            const LanczosResampler::Axis& axis,
                                                            uint32_t out_width) {
  const float* weights = axis.weights.data();
  auto taps = [&](uint32_t o) {
    return ColourTaps{row + 4 * size_t{axis.start[o]}, weights + axis.offset[o], axis.count[o]};
  };
  uint32_t o = 0;
  for (; o + 4 <= out_width; o += 4) {
    const ColourTaps t0 = taps(o), t1 = taps(o + 1), t2 = taps(o + 2), t3 = taps(o + 3);
    const uint32_t common = std::min({t0.count, t1.count, t2.count, t3.count}) / 4 * 4;
    __m256 p0 = _mm256_setzero_ps(), q0 = p0, p1 = p0, q1 = p0, p2 = p0, q2 = p0, p3 = p0, q3 = p0;
    for (uint32_t k = 0; k < common; k += 4) {
      colour_step_avx2(t0, k, p0, q0);
      colour_step_avx2(t1, k, p1, q1);
      colour_step_avx2(t2, k, p2, q2);
      colour_step_avx2(t3, k, p3, q3);
    }
    colour_finish_avx2(t0, common, p0, q0, out + 4 * size_t{o});
    colour_finish_avx2(t1, common, p1, q1, out + 4 * size_t{o + 1});
    colour_finish_avx2(t2, common, p2, q2, out + 4 * size_t{o + 2});
    colour_finish_avx2(t3, common, p3, q3, out + 4 * size_t{o + 3});
  }
  for (; o < out_width; ++o) {
    colour_finish_avx2(taps(o), 0, _mm256_setzero_ps(), _mm256_setzero_ps(), out + 4 * size_t{o});
  }
}

// Two RGBX/RGBA byte rows to floats, interleaved pixel by pixel: pixel x of
// row a at 8x, of row b at 8x + 4.
__attribute__((target("avx2"))) void bytes4_pair_to_floats_avx2(const uint8_t* a, const uint8_t* b,
                                                                float* pair, uint32_t width) {
  uint32_t x = 0;
  for (; x + 2 <= width; x += 2) {
    const __m128i pa = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a + 4 * size_t{x}));
    const __m128i pb = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(b + 4 * size_t{x}));
    const __m128i both = _mm_unpacklo_epi32(pa, pb);  // a[x] b[x] a[x+1] b[x+1]
    _mm256_storeu_ps(pair + 8 * size_t{x}, _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(both)));
    _mm256_storeu_ps(pair + 8 * size_t{x} + 8,
                     _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(both, 8))));
  }
  for (; x < width; ++x) {
    for (int c = 0; c < 4; ++c) {
      pair[8 * size_t{x} + c] = a[4 * size_t{x} + c];
      pair[8 * size_t{x} + 4 + c] = b[4 * size_t{x} + c];
    }
  }
}

// The colour filter of two rows at once on interleaved pixels: each register
// holds one accumulator of the same output pixel for both rows, so every lane
// does what the one-row filter does (a0..a3, tap k to a(k mod 4) while four
// taps remain, the rest to a0, then (a0 + a1) + (a2 + a3)).
struct PairTaps {
  const float* in;
  const float* w;
  uint32_t count;
};

__attribute__((target("avx2"), always_inline)) inline void pair_step_avx2(const PairTaps& t, uint32_t k,
                                                                          __m256& a0, __m256& a1, __m256& a2,
                                                                          __m256& a3) {
  const float* in = t.in + 8 * size_t{k};
  a0 = _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(in), _mm256_broadcast_ss(t.w + k)));
  a1 = _mm256_add_ps(a1, _mm256_mul_ps(_mm256_loadu_ps(in + 8), _mm256_broadcast_ss(t.w + k + 1)));
  a2 = _mm256_add_ps(a2, _mm256_mul_ps(_mm256_loadu_ps(in + 16), _mm256_broadcast_ss(t.w + k + 2)));
  a3 = _mm256_add_ps(a3, _mm256_mul_ps(_mm256_loadu_ps(in + 24), _mm256_broadcast_ss(t.w + k + 3)));
}

__attribute__((target("avx2"))) inline void pair_finish_avx2(const PairTaps& t, uint32_t k, __m256 a0,
                                                             __m256 a1, __m256 a2, __m256 a3, float* out_a,
                                                             float* out_b) {
  for (; k + 4 <= t.count; k += 4) pair_step_avx2(t, k, a0, a1, a2, a3);
  for (; k < t.count; ++k) {
    a0 =
        _mm256_add_ps(a0, _mm256_mul_ps(_mm256_loadu_ps(t.in + 8 * size_t{k}), _mm256_broadcast_ss(t.w + k)));
  }
  const __m256 sum = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
  _mm_storeu_ps(out_a, _mm256_castps256_ps128(sum));
  _mm_storeu_ps(out_b, _mm256_extractf128_ps(sum, 1));
}

__attribute__((target("avx2"))) void filter_colour_pair_avx2(const float* pair, float* out_a, float* out_b,
                                                             const LanczosResampler::Axis& axis,
                                                             uint32_t out_width) {
  const float* weights = axis.weights.data();
  auto taps = [&](uint32_t o) {
    return PairTaps{pair + 8 * size_t{axis.start[o]}, weights + axis.offset[o], axis.count[o]};
  };
  uint32_t o = 0;
  for (; o + 2 <= out_width; o += 2) {
    const PairTaps t0 = taps(o), t1 = taps(o + 1);
    const uint32_t common = std::min(t0.count, t1.count) / 4 * 4;
    __m256 p0 = _mm256_setzero_ps(), p1 = p0, p2 = p0, p3 = p0, q0 = p0, q1 = p0, q2 = p0, q3 = p0;
    for (uint32_t k = 0; k < common; k += 4) {
      pair_step_avx2(t0, k, p0, p1, p2, p3);
      pair_step_avx2(t1, k, q0, q1, q2, q3);
    }
    pair_finish_avx2(t0, common, p0, p1, p2, p3, out_a + 4 * size_t{o}, out_b + 4 * size_t{o});
    pair_finish_avx2(t1, common, q0, q1, q2, q3, out_a + 4 * size_t{o + 1}, out_b + 4 * size_t{o + 1});
  }
  for (; o < out_width; ++o) {
    const __m256 zero = _mm256_setzero_ps();
    pair_finish_avx2(taps(o), 0, zero, zero, zero, zero, out_a + 4 * size_t{o}, out_b + 4 * size_t{o});
  }
}

// acc[i] = sum over k of rows[k][i] * w[k], the terms added one after
// another from k = 0.
void weighted_rows(const float* const* rows, const float* w, uint32_t count, float* acc, size_t floats) {
  std::fill(acc, acc + floats, 0.0f);
  for (uint32_t k = 0; k < count; ++k) {
    const float* in = rows[k];
    const float weight = w[k];
    size_t i = 0;
    for (; i + 4 <= floats; i += 4) store4(acc + i, load4(acc + i) + load4(in + i) * weight);
    for (; i < floats; ++i) acc[i] += in[i] * weight;
  }
}

// The same with a block of the accumulator kept in registers.
__attribute__((target("avx2"))) void weighted_rows_avx2(const float* const* rows, const float* w,
                                                        uint32_t count, float* acc, size_t floats) {
  size_t i = 0;
  for (; i + 32 <= floats; i += 32) {
    __m256 s0 = _mm256_setzero_ps(), s1 = s0, s2 = s0, s3 = s0;
    for (uint32_t k = 0; k < count; ++k) {
      const float* in = rows[k] + i;
      const __m256 weight = _mm256_set1_ps(w[k]);
      s0 = _mm256_add_ps(s0, _mm256_mul_ps(_mm256_loadu_ps(in), weight));
      s1 = _mm256_add_ps(s1, _mm256_mul_ps(_mm256_loadu_ps(in + 8), weight));
      s2 = _mm256_add_ps(s2, _mm256_mul_ps(_mm256_loadu_ps(in + 16), weight));
      s3 = _mm256_add_ps(s3, _mm256_mul_ps(_mm256_loadu_ps(in + 24), weight));
    }
    _mm256_storeu_ps(acc + i, s0);
    _mm256_storeu_ps(acc + i + 8, s1);
    _mm256_storeu_ps(acc + i + 16, s2);
    _mm256_storeu_ps(acc + i + 24, s3);
  }
  for (; i < floats; ++i) {
    float s = 0.0f;
    for (uint32_t k = 0; k < count; ++k) s += rows[k][i] * w[k];
    acc[i] = s;
  }
}

}  // namespace

namespace {
// Output o's taps: inputs left .. right - 1 around its centre.
struct TapSpan {
  double centre;
  int64_t left, right;
};
TapSpan tap_span(uint32_t o, uint32_t in_size, double ratio, double support) {
  // Sample centres sit at pixel centres: output o covers input (o + 0.5) * ratio.
  const double centre = (o + 0.5) * ratio;
  int64_t left = static_cast<int64_t>(std::floor(centre - support));
  left = std::clamp<int64_t>(left, 0, in_size - 1);
  int64_t right = static_cast<int64_t>(std::ceil(centre + support));
  right = std::clamp<int64_t>(right, left + 1, in_size);
  return {centre, left, right};
}
}  // namespace

LanczosResampler::Axis LanczosResampler::make_axis(uint32_t in_size, uint32_t out_size,
                                                   uint32_t tap_multiple) {
  Axis axis = axis_taps(in_size, out_size, tap_multiple);
  fill_weights(axis, in_size);
  return axis;
}

LanczosResampler::Axis LanczosResampler::axis_taps(uint32_t in_size, uint32_t out_size,
                                                   uint32_t tap_multiple) {
  Axis axis;
  axis.start.resize(out_size);
  axis.count.resize(out_size);
  axis.offset.resize(out_size);
  const double ratio = static_cast<double>(in_size) / out_size;
  const double support = 3.0 * std::max(ratio, 1.0);
  size_t weights = 0;
  for (uint32_t o = 0; o < out_size; ++o) {
    const TapSpan span = tap_span(o, in_size, ratio, support);
    const uint32_t count = static_cast<uint32_t>(span.right - span.left);
    const uint32_t padded = (count + tap_multiple - 1) / tap_multiple * tap_multiple;
    axis.start[o] = static_cast<uint32_t>(span.left);
    axis.count[o] = padded;
    axis.offset[o] = weights;
    weights += padded;
    axis.max_count = std::max(axis.max_count, padded);
  }
  axis.weights_size = weights;
  return axis;
}

void LanczosResampler::fill_weights(Axis& axis, uint32_t in_size) {
  const uint32_t out_size = static_cast<uint32_t>(axis.start.size());
  const double ratio = static_cast<double>(in_size) / out_size;
  const double scale = std::max(ratio, 1.0);
  const double support = 3.0 * scale;
  axis.weights.assign(axis.weights_size, 0.0f);  // the padding stays zero
  std::vector<double> taps;
  for (uint32_t o = 0; o < out_size; ++o) {
    const TapSpan span = tap_span(o, in_size, ratio, support);
    taps.clear();
    double sum = 0.0;
    for (int64_t i = span.left; i < span.right; ++i) {
      double w = lanczos3((i - (span.centre - 0.5)) / scale);
      taps.push_back(w);
      sum += w;
    }
    if (sum == 0.0) {
      std::fill(taps.begin(), taps.end(), 1.0);
      sum = static_cast<double>(taps.size());
    }
    float* out = axis.weights.data() + axis.offset[o];
    for (double w : taps) *out++ = static_cast<float>(w / sum);
  }
}

// The queue that helper tasks and the feeding thread take work from. Helper
// tasks hold it by shared pointer, so one that starts after the resampler is
// gone finds nothing to do; the resampler waits for every task that took work.
struct LanczosResampler::Work : std::enable_shared_from_this<Work> {
  explicit Work(Parallel parallel) : parallel(std::move(parallel)) {}

  // Queues `task` and, while fewer than `helpers` helpers are active, posts one.
  void submit(std::function<void()> task) {
    bool post = false;
    {
      std::lock_guard lock(mutex);
      pending.push_back(std::move(task));
      if (active_helpers < parallel.helpers) {
        ++active_helpers;
        post = true;
      }
    }
    if (post) {
      parallel.post([self = shared_from_this()] {
        std::unique_lock lock(self->mutex);
        self->run_pending(lock);
        --self->active_helpers;
      });
    }
  }

  // Runs queued tasks until none is left. REQUIRES: `lock` holds `mutex`.
  void run_pending(std::unique_lock<std::mutex>& lock) {
    while (!pending.empty()) {
      std::function<void()> task = std::move(pending.front());
      pending.pop_front();
      ++running;
      lock.unlock();
      task();
      lock.lock();
      --running;
      changed.notify_all();
    }
  }

  // Runs what is queued on this thread too, then waits for the tasks that
  // helpers took.
  void finish_all() {
    std::unique_lock lock(mutex);
    run_pending(lock);
    changed.wait(lock, [&] { return running == 0; });
  }

  // Drops what is queued and waits for the tasks that helpers took.
  void abandon() {
    std::unique_lock lock(mutex);
    pending.clear();
    changed.wait(lock, [&] { return running == 0; });
  }

  Parallel parallel;
  std::mutex mutex;
  std::condition_variable changed;  // a task ended
  std::deque<std::function<void()>> pending;
  unsigned active_helpers = 0;
  unsigned running = 0;
  std::vector<Group*> spare;  // groups free for the next rows
};

struct LanczosResampler::Group {
  uint32_t first_row = 0;
  uint32_t rows = 0;
  bool wide = false;  // 16-bit samples
  size_t row_bytes = 0;
  std::vector<uint8_t> samples;  // the rows as fed, one after another
  std::vector<float> floats;     // one row converted, `lanes_` per pixel
};

namespace {
// Bytes of fed rows handed over at once, and groups per helper in flight.
constexpr size_t kGroupBytes = 256 * 1024;
constexpr size_t kMostGroupRows = 64;
constexpr unsigned kGroupsPerWorker = 2;
// Filtered rows held beyond twice the vertical filter's reach: room for the
// rows that helpers filter out of order above the lowest one missing (the
// JPEG decoder's strips in flight span up to 192 rows).
constexpr uint32_t kWindowSpareRows = 192;
}  // namespace

LanczosResampler::LanczosResampler(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                                   uint32_t out_height, int channels, int pixel_stride, uint32_t max_sample)
    : LanczosResampler(in_width, in_height, out_width, out_height, channels, pixel_stride, max_sample,
                       Parallel{}) {}

LanczosResampler::LanczosResampler(uint32_t in_width, uint32_t in_height, uint32_t out_width,
                                   uint32_t out_height, int channels, int pixel_stride, uint32_t max_sample,
                                   Parallel parallel)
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
      horizontal_(axis_taps(in_width, out_width, channels == 1 ? 4 : 1)),
      vertical_(axis_taps(in_height, out_height, 1)) {
  if (parallel.helpers == 0 || !parallel.post) {
    ensure_weights();
    output_.resize(static_cast<size_t>(out_width) * out_height * channels);
    input_row_.assign(static_cast<size_t>(in_width) * lanes_ + 4, 0.0f);
    ring_.assign(static_cast<size_t>(vertical_.max_count) * row_floats(), 0.0f);
    accumulator_.assign(row_floats(), 0.0f);
    return;
  }
  work_ = std::make_shared<Work>(std::move(parallel));
  window_rows_ = static_cast<uint32_t>(
      std::min<uint64_t>(in_height, kWindowSpareRows + uint64_t{2} * vertical_.max_count));
  filtered_ = ReusedBuffer::take(static_cast<size_t>(window_rows_) * row_floats() * sizeof(float));
  if (!filtered_) throw std::bad_alloc();
  arrived_.assign(in_height, 0);
  accumulator_.assign(row_floats(), 0.0f);
  // The weights (thousands of sines) are worked out on a helper while the
  // decoder starts; the first thread to need them waits for them, or works
  // them out itself if no helper has begun. The output is allocated by the
  // thread that makes its first row.
  work_->submit([this] { ensure_weights(); });
  // One thread faults a fresh window in before rows come (threads that
  // first touch a huge page at once would each clear a page of their own
  // for it), beside the weights rather than before them, so that the
  // threads waiting for the weights need not wait for it too.
  if (filtered_.fresh()) work_->submit([this] { prefault_mapping(filtered_.data(), filtered_.bytes()); });
}

void LanczosResampler::ensure_weights() {
  std::call_once(weights_made_, [this] {
    fill_weights(horizontal_, in_width_);
    fill_weights(vertical_, in_height_);
  });
}

LanczosResampler::~LanczosResampler() {
  if (work_) work_->abandon();
}

void LanczosResampler::push_row(const uint8_t* samples) { push_samples(samples); }
void LanczosResampler::push_row(const uint16_t* samples) { push_samples(samples); }

template <typename Sample>
void LanczosResampler::samples_to_floats(const Sample* samples, float* row) const {
  if (channels_ == 1) {
    for (uint32_t x = 0; x < in_width_; ++x) row[x] = samples[static_cast<size_t>(x) * pixel_stride_];
  } else if (std::is_same_v<Sample, uint8_t> && pixel_stride_ == 4 && kHaveAvx2) {
    bytes4_to_floats_avx2(reinterpret_cast<const uint8_t*>(samples), row, in_width_);
  } else if (std::is_same_v<Sample, uint8_t> && pixel_stride_ == 4) {
    // RGBX or RGBA bytes convert four at a time; the fourth lane is filtered
    // along but never read back.
    typedef uint8_t v4u8 __attribute__((vector_size(4)));
    for (uint32_t x = 0; x < in_width_; ++x) {
      v4u8 pixel;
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
}

template <typename Sample>
void LanczosResampler::push_samples(const Sample* samples) {
  if (work_) {
    if (!filling_) {
      std::unique_lock lock(work_->mutex);
      const size_t row_bytes = static_cast<size_t>(in_width_) * pixel_stride_ * sizeof(Sample);
      const uint32_t group_rows =
          static_cast<uint32_t>(std::clamp<size_t>(kGroupBytes / row_bytes, 1, kMostGroupRows));
      const size_t most_groups = static_cast<size_t>(work_->parallel.helpers + 1) * kGroupsPerWorker;
      Group* group = nullptr;
      while (group == nullptr) {
        if (!work_->spare.empty()) {
          group = work_->spare.back();
          work_->spare.pop_back();
        } else if (groups_.size() < most_groups) {
          lock.unlock();
          auto made = std::make_unique<Group>();
          made->row_bytes = row_bytes;
          made->samples.resize(row_bytes * group_rows);
          made->floats.assign(float_room(), 0.0f);
          group = made.get();
          groups_.push_back(std::move(made));
          lock.lock();
        } else if (!work_->pending.empty()) {
          // Every group is handed over: filter one here rather than wait.
          std::function<void()> task = std::move(work_->pending.front());
          work_->pending.pop_front();
          lock.unlock();
          task();
          lock.lock();
        } else {
          work_->changed.wait(lock);
        }
      }
      filling_ = group;
      filling_->first_row = rows_in_;
      filling_->rows = 0;
      filling_->wide = sizeof(Sample) == 2;
    }
    const size_t row_bytes = filling_->row_bytes;
    std::memcpy(filling_->samples.data() + row_bytes * filling_->rows, samples, row_bytes);
    ++filling_->rows;
    ++rows_in_;
    if (filling_->rows * row_bytes == filling_->samples.size() || rows_in_ == in_height_) hand_over_group();
    return;
  }
  float* row = input_row_.data();
  samples_to_floats(samples, row);
  float* filtered = ring_.data() + (rows_in_ % vertical_.max_count) * row_floats();
  filter_row_horizontally(row, filtered);
  ++rows_in_;
  emit_ready_rows();
}

void LanczosResampler::push_rows_at(uint32_t y, const uint8_t* const* rows, uint32_t count) {
  // Each thread converts into rows of its own, kept from one image to the
  // next. They are left uninitialised (every float read is written first)
  // and faulted in at once, rather than a page at a time as rows fill them.
  struct Floats {
    std::unique_ptr<float[]> floats;
    size_t count = 0;
  };
  thread_local Floats own;
  const size_t needed = float_room();
  if (own.count < needed) {
    own.floats.reset(new float[needed]);
    own.count = needed;
    prefault_mapping(own.floats.get(), needed * sizeof(float));
  }
  filter_byte_rows(y, rows, count, own.floats.get());
}

size_t LanczosResampler::float_room() const {
  // Two interleaved rows, or one row and its zero padding.
  return 2 * static_cast<size_t>(in_width_) * lanes_ + 4;
}

void LanczosResampler::filter_byte_rows(uint32_t y, const uint8_t* const* rows, uint32_t count,
                                        float* floats) {
  const size_t used = static_cast<size_t>(in_width_) * lanes_;
  ensure_weights();
  wait_for_slots(y, count);
  uint32_t r = 0;
  if (kHaveAvx2 && channels_ == 3 && pixel_stride_ == 4) {
    for (; r + 2 <= count; r += 2) {
      bytes4_pair_to_floats_avx2(rows[r], rows[r + 1], floats, in_width_);
      filter_colour_pair_avx2(floats, filtered_row(y + r), filtered_row(y + r + 1), horizontal_, out_width_);
    }
  }
  std::fill(floats + used, floats + used + 4, 0.0f);
  for (; r < count; ++r) {
    samples_to_floats(rows[r], floats);
    filter_row_horizontally(floats, filtered_row(y + r));
  }
  rows_arrived(y, count);
}

float* LanczosResampler::filtered_row(uint32_t y) const {
  return filtered_.as<float>() + static_cast<size_t>(y % window_rows_) * row_floats();
}

void LanczosResampler::wait_for_slots(uint32_t y, uint32_t count) {
  if (window_rows_ == in_height_ || count == 0) return;  // every row has a slot of its own
  const uint32_t last = y + count - 1;
  std::unique_lock lock(rows_mutex_);
  // Slot of `last` held row last - window_rows_, needed while an output row
  // still to be made starts at or below it.
  slot_freed_.wait(lock, [&] {
    const uint32_t needed_from = rows_out_ < out_height_ ? vertical_.start[rows_out_] : in_height_;
    return uint64_t{last} < uint64_t{window_rows_} + needed_from;
  });
}

void LanczosResampler::rows_arrived(uint32_t y, uint32_t count) {
  std::unique_lock lock(rows_mutex_);
  std::fill(arrived_.begin() + y, arrived_.begin() + y + count, 1);
  while (complete_rows_ < in_height_ && arrived_[complete_rows_]) ++complete_rows_;
  if (making_) return;  // that thread makes the rows now ready too
  making_ = true;
  const size_t out_row_bytes = static_cast<size_t>(out_width_) * channels_;
  if (output_.empty()) output_.resize(out_row_bytes * out_height_);
  auto slot_row = [&](uint32_t i) -> const float* { return filtered_row(i); };
  while (rows_out_ < out_height_ &&
         vertical_.start[rows_out_] + vertical_.count[rows_out_] <= complete_rows_) {
    const uint32_t o = rows_out_;
    lock.unlock();
    make_output_row(o, slot_row, accumulator_.data(), output_.data() + out_row_bytes * o);
    lock.lock();
    ++rows_out_;
    slot_freed_.notify_all();
  }
  making_ = false;
}

void LanczosResampler::filter_group(Group& group) {
  const size_t row_bytes = group.row_bytes;
  if (!group.wide) {
    const uint8_t* rows[kMostGroupRows];
    for (uint32_t r = 0; r < group.rows; ++r) rows[r] = group.samples.data() + row_bytes * r;
    filter_byte_rows(group.first_row, rows, group.rows, group.floats.data());
    return;
  }
  ensure_weights();
  wait_for_slots(group.first_row, group.rows);
  for (uint32_t r = 0; r < group.rows; ++r) {
    const uint8_t* samples = group.samples.data() + row_bytes * r;
    samples_to_floats(reinterpret_cast<const uint16_t*>(samples), group.floats.data());
    filter_row_horizontally(group.floats.data(), filtered_row(group.first_row + r));
  }
  rows_arrived(group.first_row, group.rows);
}

void LanczosResampler::hand_over_group() {
  Group* group = filling_;
  filling_ = nullptr;
  work_->submit([this, group] {
    filter_group(*group);
    std::lock_guard lock(work_->mutex);
    work_->spare.push_back(group);
  });
}

void LanczosResampler::filter_row_horizontally(const float* row, float* out) const {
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
  if (kHaveAvx2) return filter_colour_row_avx2(row, out, horizontal_, out_width_);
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

template <typename Rows>
void LanczosResampler::make_output_row(uint32_t o, const Rows& filtered, float* acc, uint8_t* out) const {
  const size_t floats = row_floats();
  const uint32_t start = vertical_.start[o];
  const uint32_t count = vertical_.count[o];
  const float* w = vertical_.weights.data() + vertical_.offset[o];
  thread_local std::vector<const float*> rows;
  rows.resize(count);
  for (uint32_t k = 0; k < count; ++k) rows[k] = filtered(start + k);
  if (kHaveAvx2) {
    weighted_rows_avx2(rows.data(), w, count, acc, floats);
  } else {
    weighted_rows(rows.data(), w, count, acc, floats);
  }
  if (channels_ == 1) {
    for (uint32_t x = 0; x < out_width_; ++x) *out++ = to_byte(acc[x] * output_scale_);
  } else {
    for (uint32_t x = 0; x < out_width_; ++x) {
      const float* p = acc + 4 * static_cast<size_t>(x);
      *out++ = to_byte(p[0] * output_scale_);
      *out++ = to_byte(p[1] * output_scale_);
      *out++ = to_byte(p[2] * output_scale_);
    }
  }
}

void LanczosResampler::emit_ready_rows() {
  const size_t floats = row_floats();
  auto ring_row = [&](uint32_t i) { return ring_.data() + (i % vertical_.max_count) * floats; };
  const size_t out_row_bytes = static_cast<size_t>(out_width_) * channels_;
  while (rows_out_ < out_height_ && vertical_.start[rows_out_] + vertical_.count[rows_out_] <= rows_in_) {
    make_output_row(rows_out_, ring_row, accumulator_.data(), output_.data() + out_row_bytes * rows_out_);
    ++rows_out_;
  }
}

std::vector<uint8_t> LanczosResampler::take_output() {
  if (work_) {
    if (filling_ != nullptr) hand_over_group();
    // Every row is in: the thread that filtered the last one made the
    // output rows still missing.
    work_->finish_all();
    filtered_ = ReusedBuffer();
    ensure_weights();
    output_.resize(static_cast<size_t>(out_width_) * out_height_ * channels_);
  }
  return std::move(output_);
}
