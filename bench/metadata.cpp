// Metadata read and write throughput through the bridge, and the peak
// memory of one write. Driven by bench/metadata.sh, which makes the files
// and runs the peer tools over the same set.
//
//   bench_metadata read <folder> [parallel]    reads every .jpg/.png
//   bench_metadata write <folder> [parallel]   writes title, description,
//                                              keywords and marker into each
//   bench_metadata write-one <file>            one write; prints peak RSS
//
// Every file is one coroutine on the worker pool holding a permit of an
// AsyncSemaphore of `parallel` permits, as the import (20) and the batch
// drive the bridge. The clock starts once the worker and blocking pools run
// (as in the application) and stops when the last file is done, so process
// start and exit are not in it. Prints "<mode>: <files> files in <seconds> s
// = <files/s> files/s (<n> failed)".
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "async_test.h"
#include "runtime/async_semaphore.h"
#include "services/velunari_bridge.h"

namespace {

const std::string kMarker =
    "{\"enorcn\":0,\"isgetty\":0,\"iskeywords\":1,\"method\":0,\"termforgebox\":\"Vornak\"}";

const std::vector<std::string> kKeywords = {"stock",   "photo",  "landscape", "mountain", "lake",
                                            "sunrise", "nature", "travel",    "outdoor",  "scenic"};

std::vector<std::string> images_in(const std::string& folder) {
  std::vector<std::string> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    auto ext = entry.path().extension().string();
    if (ext == ".jpg" || ext == ".png") paths.push_back(entry.path().string());
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

awaitable<bool> read_one(std::string path) {
  auto fields = co_await read_image_metadata(path);
  co_return fields.ok() && fields->contains("MIMEType");
}

awaitable<bool> write_one(std::string path) {
  std::string title = "Mountain lake at sunrise", description = "A calm lake below snowy peaks";
  std::vector<std::string> words = kKeywords;
  std::string marker = kMarker;
  auto written = co_await write_image_metadata(path, title, description, words, marker);
  co_return written.ok();
}

using OneFile = awaitable<bool> (*)(std::string);

int nothing() { return 0; }

// Starts both pools, as a running application has them.
awaitable<int> start_pools() { co_return co_await run_blocking(nothing); }

struct Run {
  explicit Run(std::size_t parallel, std::size_t files) : permits(parallel), left(files) {}
  AsyncSemaphore permits;
  std::atomic<std::size_t> left;
  std::atomic<int> failures{0};
  std::promise<void> done;
};

awaitable<void> run_one(std::shared_ptr<Run> run, OneFile one, std::string path) {
  auto permit = co_await run->permits.acquire();
  const bool ok = co_await one(std::move(path));
  permit.release();
  if (!ok) ++run->failures;
  if (--run->left == 0) run->done.set_value();
}

// Runs `one` for every path, at most `parallel` at a time; answers how many failed.
int run_all(const std::vector<std::string>& paths, std::size_t parallel, OneFile one) {
  if (paths.empty()) return 0;
  auto run = std::make_shared<Run>(parallel, paths.size());
  auto finished = run->done.get_future();
  for (const auto& path : paths) asio::co_spawn(worker_pool(), run_one(run, one, path), asio::detached);
  finished.get();
  return run->failures.load();
}

void report(const char* what, std::size_t files, double seconds, int failures) {
  std::printf("%s: %zu files in %.3f s = %.1f files/s (%d failed)\n", what, files, seconds, files / seconds,
              failures);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s read|write <folder> [parallel] | write-one <file>\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::size_t parallel = argc > 3 ? static_cast<std::size_t>(std::max(1, std::atoi(argv[3]))) : 1;
  auto started = std::chrono::steady_clock::now();
  auto seconds = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  };

  if (mode == "write-one") {
    bool ok = run_on_workers(write_one(argv[2]));
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("write-one: %s, %.3f s, peak RSS %.1f MiB\n", ok ? "ok" : "FAILED", seconds(),
                usage.ru_maxrss / 1024.0);
    return ok ? 0 : 1;
  }

  const std::vector<std::string> paths = images_in(argv[2]);
  run_on_workers(start_pools());
  started = std::chrono::steady_clock::now();
  int failures = 0;
  if (mode == "read") {
    failures = run_all(paths, parallel, read_one);
  } else if (mode == "write") {
    failures = run_all(paths, parallel, write_one);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  report(mode.c_str(), paths.size(), seconds(), failures);
  return failures == 0 ? 0 : 1;
}
