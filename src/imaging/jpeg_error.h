// libjpeg's errors turned into a jump back to the caller with the message.
#pragma once

// jpeglib.h needs size_t and FILE declared first.
// clang-format off
#include <stdio.h>
#include <jpeglib.h>
// clang-format on

#include <csetjmp>

// Errors inside libjpeg end in longjmp back to the setjmp of the function
// that called it. Everything that function uses after the jump lives in a
// heap-allocated state object created before setjmp, so no automatic
// variable changed after setjmp is read afterwards.
struct JpegErrorManager {
  jpeg_error_mgr base;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool reached_end_of_file = false;  // the decoder made up an end marker
};

// libjpeg's error_exit: formats the message into the manager and jumps to
// its `jump`. REQUIRES: `info->err` is a JpegErrorManager's `base`, and its
// `jump` was set by a function still running.
[[noreturn]] void jpeg_error_exit(j_common_ptr info);

// libjpeg's emit_message where warnings are not fatal: nothing is printed.
void jpeg_quiet_message(j_common_ptr info, int level);
