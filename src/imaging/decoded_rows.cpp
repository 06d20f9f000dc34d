/*
 * Only words the over-limit failure; comparing the sizes is left to callers.
 */
#include "imaging/decoded_rows.h"

std::string pixel_limit_exceeded(uint64_t needed, uint64_t limit) {
  return "Memory limit exceeded: the decoded image needs " + std::to_string(needed) +
         " bytes, more than the limit of " + std::to_string(limit) + " bytes";
}
