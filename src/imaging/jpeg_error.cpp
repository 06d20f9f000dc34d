/*
 * Saves libjpeg's error text, then jumps to the caller's setjmp.
 */
#include "imaging/jpeg_error.h"

void jpeg_error_exit(j_common_ptr info) {
  auto* manager = reinterpret_cast<JpegErrorManager*>(info->err);
  (*info->err->format_message)(info, manager->message);
  // libjpeg requires that error_exit never return.
  std::longjmp(manager->jump, 1);
}

void jpeg_quiet_message(j_common_ptr, int) {}
