#include "imaging/read_ahead.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>

// After jpeglib.h (read_ahead.h).
#include <jerror.h>

namespace {

constexpr size_t kChunkBytes = size_t{256} << 10;
constexpr size_t kMostHeaderBytes = size_t{16} << 20;
const JOCTET kFakeEnd[2] = {0xFF, JPEG_EOI};

}  // namespace

// One chunk read ahead: by a helper, or by the decoder's thread itself if it
// needs the chunk before any helper has begun the read.
struct ReadAheadSource::ReadAhead {
  ReadAhead(FILE* file, JOCTET* into) : file(file), into(into) {}
  enum class State { kQueued, kReading, kDone, kCancelled };

  // Reads the chunk unless someone else has begun, or it was cancelled.
  void run() {
    {
      std::lock_guard lock(mutex);
      if (state != State::kQueued) return;
      state = State::kReading;
    }
    const size_t read = std::fread(into, 1, kChunkBytes, file);
    {
      std::lock_guard lock(mutex);
      got = read;
      state = State::kDone;
    }
    done.notify_all();
  }
  // The chunk's size, once read.
  size_t take() {
    run();
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return state == State::kDone; });
    return got;
  }
  // After this, the file and the buffer are not touched.
  void cancel() {
    std::unique_lock lock(mutex);
    if (state == State::kQueued) state = State::kCancelled;
    done.wait(lock, [&] { return state != State::kReading; });
  }

  FILE* const file;
  JOCTET* const into;
  std::mutex mutex;
  std::condition_variable done;
  State state = State::kQueued;  // guarded by mutex
  size_t got = 0;                // guarded by mutex
};

void ReadAheadSource::keep(const JOCTET* bytes, size_t count) {
  if (!keeping_ || !kept_all_) return;
  if (kept_.size() + count > kMostHeaderBytes) {
    kept_all_ = false;
    kept_.clear();
    kept_.shrink_to_fit();
    return;
  }
  kept_.insert(kept_.end(), bytes, bytes + count);
}

void ReadAheadSource::init(j_decompress_ptr) {}
void ReadAheadSource::term(j_decompress_ptr) {}

ReadAheadSource::~ReadAheadSource() {
  if (ahead_) ahead_->cancel();
}

void ReadAheadSource::read_ahead_on(std::function<void(std::function<void()>)> helpers) {
  post_ = std::move(helpers);
  read_ahead();
}

void ReadAheadSource::read_ahead() {
  if (!post_) return;
  ahead_ = std::make_shared<ReadAhead>(file_, spare_.get());
  post_([ahead = ahead_] { ahead->run(); });
}

// The next chunk into `buffer_`: the one read ahead, or read now.
size_t ReadAheadSource::next_chunk() {
  if (!ahead_) return std::fread(buffer_.get(), 1, kChunkBytes, file_);
  const size_t got = ahead_->take();
  ahead_.reset();
  std::swap(buffer_, spare_);  // the decoder is done with the old one
  return got;
}

boolean ReadAheadSource::fill(j_decompress_ptr info) {
  auto* source = reinterpret_cast<ReadAheadSource*>(info->src);
  if (source->filled_ > 0) source->keep(source->buffer_.get(), source->filled_);
  source->filled_ = source->next_chunk();
  if (source->filled_ == 0) {
    if (!source->started_) ERREXIT(info, JERR_INPUT_EMPTY);
    // As libjpeg's own sources do: a warning, and a made-up end marker.
    WARNMS(info, JWRN_JPEG_EOF);
    source->base_.next_input_byte = kFakeEnd;
    source->base_.bytes_in_buffer = sizeof kFakeEnd;
    return TRUE;
  }
  source->started_ = true;
  source->base_.next_input_byte = source->buffer_.get();
  source->base_.bytes_in_buffer = source->filled_;
  source->read_ahead();
  return TRUE;
}

void ReadAheadSource::skip(j_decompress_ptr info, long count) {
  if (count <= 0) return;
  jpeg_source_mgr* base = info->src;
  while (static_cast<size_t>(count) > base->bytes_in_buffer) {
    count -= static_cast<long>(base->bytes_in_buffer);
    fill(info);
  }
  base->next_input_byte += count;
  base->bytes_in_buffer -= static_cast<size_t>(count);
}

// The buffer is left uninitialised: only what is read into it is ever read.
void ReadAheadSource::attach(j_decompress_ptr info, FILE* from) {
  buffer_.reset(new JOCTET[kChunkBytes]);
  // Mapped now, before any helper faults memory in (which holds the
  // memory map that a mapping waits for); untouched until read into.
  spare_.reset(new JOCTET[kChunkBytes]);
  file_ = from;
  base_.init_source = init;
  base_.fill_input_buffer = fill;
  base_.skip_input_data = skip;
  base_.resync_to_restart = jpeg_resync_to_restart;
  base_.term_source = term;
  info->src = &base_;
}

bool ReadAheadSource::rewind_to(size_t offset) {
  if (ahead_) {
    ahead_->cancel();
    ahead_.reset();
  }
  filled_ = 0;
  base_.next_input_byte = nullptr;
  base_.bytes_in_buffer = 0;
  return std::fseek(file_, static_cast<long>(offset), SEEK_SET) == 0;
}

std::vector<uint8_t> ReadAheadSource::take_kept() {
  if (kept_all_ && base_.next_input_byte != kFakeEnd) {
    keep(buffer_.get(), static_cast<size_t>(base_.next_input_byte - buffer_.get()));
  }
  keeping_ = false;
  if (!kept_all_) return {};
  return std::move(kept_);
}
