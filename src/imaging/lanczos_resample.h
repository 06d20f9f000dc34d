// Separable Lanczos3 resampling (kernel sinc(x) sinc(x/3), |x| < 3, widened
// by the reduction factor when shrinking) of an image fed row by row, with
// 8-bit output.
//
// On one thread, rows are filtered horizontally as they arrive and each output
// row is made as soon as its last input row is in, so only a band of rows is
// held. Given helper threads (`Parallel`), fed rows are handed over in groups
// to be filtered horizontally on the helpers while the caller goes on feeding,
// and each output row is made as soon as all its filtered rows are in, so
// only a window of filtered rows is held there too. Both ways run the same
// arithmetic in the same order, so their output is identical.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "imaging/reused_buffer.h"

class LanczosResampler {
 public:
  // Where helper work runs. `post` queues a task to run later on another
  // thread; `helpers` is how many tasks may usefully run at once. The caller
  // also takes part in the work and never waits on a task that no thread has
  // started, so a busy or single-threaded pool only makes it slower.
  struct Parallel {
    std::function<void(std::function<void()>)> post;
    unsigned helpers = 0;
  };

  // `channels` is 1 (grey) or 3 (colour). Each input row holds `pixel_stride`
  // samples per pixel, of which the first `channels` are used (alpha and
  // padding are skipped). `max_sample` is the input's full scale (255 for
  // 8-bit, 65535 for 16-bit samples); output samples are scaled to 0..255.
  // REQUIRES: all sizes >= 1, pixel_stride >= channels.
  LanczosResampler(uint32_t in_width, uint32_t in_height, uint32_t out_width, uint32_t out_height,
                   int channels, int pixel_stride, uint32_t max_sample);
  // The same with helper threads; without helpers (`parallel.helpers` 0) it
  // runs on the calling thread alone.
  LanczosResampler(uint32_t in_width, uint32_t in_height, uint32_t out_width, uint32_t out_height,
                   int channels, int pixel_stride, uint32_t max_sample, Parallel parallel);
  // Waits for any helper work still running on this resampler's rows.
  ~LanczosResampler();
  LanczosResampler(const LanczosResampler&) = delete;
  LanczosResampler& operator=(const LanczosResampler&) = delete;

  // Feeds the next input row, top to bottom.
  // REQUIRES: fewer than in_height rows fed so far.
  void push_row(const uint8_t* samples);
  void push_row(const uint16_t* samples);

  // With helpers, rows may instead be fed in any order and from several
  // threads at once, each row once, all of them before take_output(). Only
  // a window of rows above the lowest row not yet fed is held: a call for
  // rows beyond it waits until the rows below have come in, so the rows at
  // the lowest gap must come from a thread that is not itself waiting here.
  bool takes_rows_in_any_order() const { return work_ != nullptr; }
  // Feeds rows y .. y + count - 1 (8-bit samples).
  // REQUIRES: takes_rows_in_any_order(), y + count <= in_height.
  void push_rows_at(uint32_t y, const uint8_t* const* rows, uint32_t count);

  // The output image: out_height rows of out_width * channels bytes.
  // REQUIRES: all in_height rows fed.
  std::vector<uint8_t> take_output();

  // Filter taps of one axis: output i reads inputs start[i] .. start[i]+count[i]-1
  // with weights[offset[i] ...], normalised to sum 1.
  struct Axis {
    std::vector<uint32_t> start;
    std::vector<uint32_t> count;
    std::vector<size_t> offset;
    std::vector<float> weights;
    size_t weights_size = 0;  // of `weights` once filled in
    uint32_t max_count = 0;
  };
  // `tap_multiple` pads every tap list with zero weights to a multiple of it.
  static Axis make_axis(uint32_t in_size, uint32_t out_size, uint32_t tap_multiple);

 private:
  struct Work;   // the helpers' shared queue
  struct Group;  // fed rows waiting to be filtered horizontally

  // An axis's taps with its weights left zero, and the weights filled in.
  static Axis axis_taps(uint32_t in_size, uint32_t out_size, uint32_t tap_multiple);
  static void fill_weights(Axis& axis, uint32_t in_size);
  // Fills both axes' weights once; callers meanwhile wait.
  void ensure_weights();

  size_t row_floats() const { return static_cast<size_t>(out_width_) * lanes_; }
  template <typename Sample>
  void push_samples(const Sample* samples);
  template <typename Sample>
  void samples_to_floats(const Sample* samples, float* row) const;
  void filter_row_horizontally(const float* row, float* out) const;
  // Filters 8-bit rows into the filtered rows from `y` on, two at a time
  // where that is faster. `floats` has float_room() floats.
  void filter_byte_rows(uint32_t y, const uint8_t* const* rows, uint32_t count, float* floats);
  size_t float_room() const;
  // Output row `o` from the horizontally filtered rows, `filtered(i)` giving
  // input row i's.
  template <typename Rows>
  void make_output_row(uint32_t o, const Rows& filtered, float* accumulator, uint8_t* out) const;
  void emit_ready_rows();
  // Parallel mode.
  void filter_group(Group& group);
  void hand_over_group();
  float* filtered_row(uint32_t y) const;
  // Before writing filtered rows y .. y + count - 1: waits until their
  // slots' rows are no longer needed.
  void wait_for_slots(uint32_t y, uint32_t count);
  // After: notes them and makes the output rows that are now ready.
  void rows_arrived(uint32_t y, uint32_t count);

  uint32_t in_width_, in_height_, out_width_, out_height_;
  int channels_, pixel_stride_, lanes_;
  float output_scale_;
  Axis horizontal_, vertical_;  // their weights filled in once, see ensure_weights()
  std::once_flag weights_made_;
  std::vector<float> input_row_;  // one input row as floats, `lanes_` per pixel
  std::vector<float> ring_;       // horizontally filtered rows, max_count of them
  std::vector<float> accumulator_;
  uint32_t rows_in_ = 0;
  uint32_t rows_out_ = 0;
  std::vector<uint8_t> output_;

  // Parallel mode: the horizontally filtered rows, input row y in slot
  // y % window_rows_. Output rows are made in order as soon as their input
  // rows are in; a slot is reused once no output row still to be made reads
  // the row it holds.
  std::shared_ptr<Work> work_;
  ReusedBuffer filtered_;
  uint32_t window_rows_ = 0;
  std::mutex rows_mutex_;               // guards the three below and rows_out_
  std::condition_variable slot_freed_;  // an output row was made
  std::vector<uint8_t> arrived_;        // per input row: filtered
  uint32_t complete_rows_ = 0;          // leading input rows all filtered
  bool making_ = false;                 // a thread is making output rows
  std::vector<std::unique_ptr<Group>> groups_;
  Group* filling_ = nullptr;  // the group that fed rows go into
};
