// The payloads of the "processing-progress" and "processing-complete" events,
// sent by the folder import and by the batch generation.
#pragma once

#include <cstdint>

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
