// One whole upload-image preparation of FILE, for wall time and peak memory
// measured from outside (bench/upload_image.sh).
//
//   bench_upload_once FILE
//
// A program of its own rather than a flag of bench_upload_image: that one
// loads Google Benchmark and, through it, the shared C++ runtime, whose
// loading and relocation take longer than a small image's preparation. This
// one carries its libraries linked in (where static archives exist), so that
// the process costs about what a one-file command-line decoder's does and its
// time is the preparation's. The product prepares images in a process that is
// already running, with no start-up at all.
#include <cstdio>

#include "services/upload_image.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
    return 2;
  }
  Result<UploadImage> result = read_image_base64(argv[1]);
  if (!result) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  return 0;
}
