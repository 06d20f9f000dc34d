/*
 * Computes the progress figures and builds the event payloads, and keeps the running count behind
 * them. The counter's lock covers both the increment and the emit, so tasks finishing together
 * cannot send their counts out of order.
 */
#include "services/folder_progress.h"

#include <cmath>
#include <limits>

int32_t progress_percentage(uint64_t processed, uint64_t total) {
  const double percent = static_cast<double>(processed) / static_cast<double>(total) * 100.0;
  // NaN fails both comparisons below and would reach the cast, so it is handled first.
  if (std::isnan(percent)) return 0;
  // A total of 0 with a count above 0 gives infinity; casting a double outside the int32_t range
  // is undefined, hence the clamp before the cast.
  if (percent >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (percent <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(percent);
}

json progress_payload(uint64_t processed, uint64_t total) {
  return json{{"processed", processed}, {"progress", progress_percentage(processed, total)}, {"total", total}};
}

json completion_payload(uint64_t processed, uint64_t total) {
  return json{{"processed", processed}, {"total", total}};
}

uint64_t ProgressCounter::count_finished_file(EventSink& events) {
  std::lock_guard lock(mutex_);
  const uint64_t processed = ++finished_;
  // The count is already taken, so an emit that throws neither undoes it nor ends the calling
  // task.
  try {
    events.emit(kProgressEvent, progress_payload(processed, total_));
  } catch (...) {
    // A failure to send an event is ignored.
  }
  return processed;
}
