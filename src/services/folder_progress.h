// The payloads of the "processing-progress" and "processing-complete" events,
// sent by the folder import and by the batch generation.
#pragma once

#include <cstdint>
#include <mutex>

#include "core/platform.h"
#include "utils/json.h"

inline constexpr const char* kProgressEvent = "processing-progress";
inline constexpr const char* kCompleteEvent = "processing-complete";

// n / total * 100 in double precision, truncated toward zero and clamped to
// the 32-bit range; 0 when the quotient is not a number (0 of 0). Because of
// rounding, 29 of 100 gives 28.
int32_t progress_percentage(uint64_t processed, uint64_t total);

// {"processed", "progress", "total"}.
json progress_payload(uint64_t processed, uint64_t total);

// {"processed", "total"}.
json completion_payload(uint64_t processed, uint64_t total);

// The finished-files counter of one import or batch. A file's count is taken
// and its "processing-progress" sent in one step, so that the events leave in
// the order of their counts: 1, 2, 3, ... Shared by the run's tasks.
class ProgressCounter {
 public:
  explicit ProgressCounter(uint64_t total) : total_(total) {}
  ProgressCounter(const ProgressCounter&) = delete;
  ProgressCounter& operator=(const ProgressCounter&) = delete;

  // Counts one finished file and sends its event on `events` (a failure to
  // send is ignored). Returns the new count.
  uint64_t count_finished_file(EventSink& events);

  uint64_t total() const { return total_; }

 private:
  std::mutex mutex_;  // held from the count to the event's hand-over
  uint64_t finished_ = 0;
  const uint64_t total_;
};
