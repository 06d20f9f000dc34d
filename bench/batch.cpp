// The native batch runner on 100 images of 6000 x 4000 (or COUNT images of
// WIDTH x HEIGHT; wider than 8688 the picture is laid side by side) against
// the loopback fake keyword server answering after 200 ms: wall time of the whole batch,
// the most requests in flight, the process's peak memory, then each image's
// preparation (write probe and upload image, the part that runs one file at a
// time) timed alone, and a few write-backs timed alone. The goal is a wall
// time at most 1.1x the preparations' sum plus one server latency, and a peak
// under 200 MiB.
//
//   bench_batch [FIXTURE_DIR [COUNT WIDTH HEIGHT]]
//                               (default build/bench_fixtures/batch 100 6000 4000)
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "command_client.h"
#include "core/platform.h"
#include "fake_service.h"
#include "keyword_fakes.h"
#include "photo_fixture.h"
#include "runtime/log.h"
#include "async_test.h"
#include "services/keywords/result_writeback.h"
#include "services/upload_image.h"
#include "services/write_probe.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// These defaults hold unless all four arguments are given. run needs at least one image, because
// it reads the first result and takes medians of lists that must not be empty; main turns a
// smaller count away.
struct BatchShape {
  int images = 100;
  uint32_t width = 6000;
  uint32_t height = 4000;
};
constexpr auto kLatency = std::chrono::milliseconds(200);

class CountingEvents : public EventSink {
 public:
  // Every event other than processing-progress counts as a completion, so an unexpected event name
  // also upsets the check in run that complete is exactly 1.
  void emit(std::string_view event, const json&) override {
    std::lock_guard lock(mutex_);
    (event == "processing-progress" ? progress : complete) += 1;
  }
  int progress = 0;
  int complete = 0;

 private:
  std::mutex mutex_;
};

// The paths are built from the count alone, photo_000.jpg upwards, whether or not the files are
// written in this run. The marker's presence alone decides whether to write, so a directory serves
// one shape.
std::vector<std::string> fixture_images(const fs::path& dir, const BatchShape& shape) {
  std::vector<std::string> paths;
  for (int i = 0; i < shape.images; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "photo_%03d.jpg", i);
    paths.push_back((dir / name).string());
  }
  if (!fs::exists(dir / ".complete")) {
    std::printf("writing %d images of %u x %u into %s ...\n", shape.images, shape.width, shape.height,
                dir.c_str());
    std::fflush(stdout);
    fs::create_directories(dir);
    const fs::path base = dir / "base.jpg";
    // The picture is encoded once and then copied under each name, so a set of 100 costs one
    // encoding.
    write_photo_jpeg(base.string(), shape.width, shape.height, 92, shape.width > 8688 ? 8688 : 0);
    for (const auto& path : paths) fs::copy_file(base, path, fs::copy_options::overwrite_existing);
    fs::remove(base);
    // The marker is made last: a run interrupted while copying leaves none, and the next run
    // writes the whole set again.
    std::FILE* done = std::fopen((dir / ".complete").c_str(), "w");
    if (done) std::fclose(done);
  }
  return paths;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double peak_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  // Linux gives ru_maxrss in KiB, so 204800 becomes 200 MiB. It is a high-water mark that does not
  // fall when memory is freed, so the moment of each reading matters.
  return usage.ru_maxrss / 1024.0;
}

// Returns 1 on a failure; a successful run leaves through _Exit and does not return to main. The
// batch comes before the separate timings, so that their memory stays out of its peak.
int run(const fs::path& dir, const BatchShape& shape) {
  const int kImages = shape.images;
  set_log_sinks([](std::string_view) {}, [](std::string_view) {});  // the per-file diagnostics
  const auto paths = fixture_images(dir, shape);
  for (const auto& path : paths) {  // warm the page cache
    // One file is held at a time, so warming the cache does not lift the high-water mark by the
    // size of the whole set.
    std::vector<char> bytes(fs::file_size(path));
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) return 1;
    std::fclose(file);
  }

  FakeService& service = shared_fake_service();
  FakeHttpsServer& keywords = shared_fake_keyword_server();
  keywords.route("/normal", [](const RecordedRequest&) {
    FakeReply reply = keyword_reply(json{{"title", "Harbour at dawn"},
                                         {"description", "Fishing boats in a quiet harbour at dawn"},
                                         {"keywords", {"harbour", "dawn", "boats", "sea", "quiet"}}});
    // Each reply is held back by the same latency, which expected_ms later adds once.
    reply.delay = kLatency;
    return reply;
  });
  sign_in_for_test(keywords.base_url());
  // Static, because the platform keeps a pointer to it that must outlive this function's locals.
  static CountingEvents events;
  set_platform(Platform{&events, nullptr, nullptr});

  // This already includes writing the fixtures if this run had to, so a first run can show a
  // higher figure than a repeat.
  const double before_peak = peak_rss_mib();
  const json args = {{"filePaths", paths}, {"method", 0}, {"enorcn", 0}, {"preinput", ""}};
  const auto start = Clock::now();
  CommandReply reply = call_command("batch_process_keywords", args, std::chrono::minutes(30));
  const double wall_ms = ms(Clock::now() - start);
  const double batch_peak = peak_rss_mib();
  if (!reply.ok()) {
    std::fprintf(stderr, "batch failed: %s\n", reply.error->c_str());
    return 1;
  }
  int written = 0;
  // The is_object test must come first, since value() throws on JSON that is not an object. Each
  // comparison adds 0 or 1.
  for (const json& result : *reply.value) written += result.is_object() && result.value("writefile", "") == "success";
  // Timings count only if every image was written back; a batch that skipped work would look
  // faster than it is.
  if (written != kImages || events.progress != kImages || events.complete != 1) {
    std::fprintf(stderr, "unexpected outcome: %d written, %d progress events, %d completion events; first: %s\n",
                 written, events.progress, events.complete, to_compact_text((*reply.value)[0]).c_str());
    return 1;
  }
  const int in_flight = keywords.max_requests_in_flight();

  std::vector<double> prepare_ms, probe_ms;
  for (const auto& path : paths) {
    const auto begin = Clock::now();
    Result<void> probe = check_write_permission(path);
    const auto probed = Clock::now();
    Result<UploadImage> image = read_image_base64(path);
    probe_ms.push_back(ms(probed - begin));
    // Measured from begin, so it includes the probe: a 2 ms probe and a 50 ms read give 52 ms here
    // and 2 ms in probe_ms.
    prepare_ms.push_back(ms(Clock::now() - begin));
    if (!probe || !image) {
      std::fprintf(stderr, "preparation failed: %s\n", (!probe ? probe.error() : image.error()).c_str());
      return 1;
    }
  }
  std::vector<double> write_ms;
  const json written_result = (*reply.value)[0];
  for (int i = 0; i < std::min(5, kImages); ++i) {
    const auto begin = Clock::now();
    // The first image's result goes into each of these files, which the batch has already written
    // once; only the time matters here.
    auto saved = run_on_workers(keyword_generation::save_single_image(0, paths[i], written_result));
    write_ms.push_back(ms(Clock::now() - begin));
    if (!saved) {
      std::fprintf(stderr, "write-back failed: %s\n", saved.error().c_str());
      return 1;
    }
  }
  // Sorting gives the medians and puts minimum and maximum at the ends, but the lists no longer
  // match each other or paths by index.
  std::sort(probe_ms.begin(), probe_ms.end());
  std::sort(write_ms.begin(), write_ms.end());
  std::sort(prepare_ms.begin(), prepare_ms.end());
  const double prepare_sum = std::accumulate(prepare_ms.begin(), prepare_ms.end(), 0.0);
  // Preparations run one after another while requests overlap, so only one latency is added: 100
  // images at 50 ms give 5000 + 200 = 5200 ms, and the goal allows 5720 ms.
  const double expected_ms = prepare_sum + ms(kLatency);

  std::printf("batch of %d images of %u x %u, server latency %.0f ms\n", kImages, shape.width, shape.height,
              ms(kLatency));
  std::printf("  wall time                 %9.0f ms\n", wall_ms);
  std::printf("  most requests in flight   %9d\n", in_flight);
  // With an even count this takes the upper middle value, index 50 of 100.
  std::printf("  preparation per image     %9.1f ms median (min %.1f, max %.1f), sum %.0f ms\n",
              prepare_ms[prepare_ms.size() / 2], prepare_ms.front(), prepare_ms.back(), prepare_sum);
  std::printf("    of which write probe    %9.1f ms median\n", probe_ms[probe_ms.size() / 2]);
  std::printf("  write-back per image      %9.1f ms median of %zu (runs beside the next preparations)\n",
              write_ms[write_ms.size() / 2], write_ms.size());
  std::printf("  peak memory (process)     %9.1f MiB after the batch (%.1f MiB before it)\n", batch_peak,
              before_peak);
  cpu_set_t allowed;
  // Counts the CPUs this process may run on, not those of the machine; 0 means the query failed.
  const int cores = sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? CPU_COUNT(&allowed) : 0;
  // Widened to 64 bits before multiplying, so large sides do not overflow; 6000 x 4000 gives 24.
  const std::string what = std::to_string(kImages) + " x " +
                           std::to_string(uint64_t{shape.width} * shape.height / 1000000) + " MP";
  std::printf("goal: batch of %s on %d cores within 1.1x (preparations + one latency, %.0f ms): %.2f (%s)\n",
              what.c_str(), cores, expected_ms, wall_ms / expected_ms,
              wall_ms <= expected_ms * 1.1 ? "met" : "not met");
  std::printf("goal: batch of %s on %d cores peak memory under 200 MiB: %.1f MiB (%s)\n", what.c_str(), cores,
              batch_peak, batch_peak < 200 ? "met" : "not met");
  double load[1] = {0};
  if (getloadavg(load, 1) == 1) {
    std::printf("(load average %.1f on %u CPUs)\n", load[0], std::thread::hardware_concurrency());
  }

  // Let the background fee deductions reach the fake service before it goes.
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  // Waits for one deduction request per image, but gives up at the deadline without failing the
  // run.
  while (service.server().requests_to("/api/client_insertdeductions").size() < static_cast<size_t>(kImages) && Clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // _Exit does not flush stdio buffers, so without this the report could be lost when output goes
  // to a pipe or file.
  std::fflush(stdout);
  std::_Exit(0);  // skip tearing down the process-wide fakes under the worker pool
}

}  // namespace

int main(int argc, char** argv) {
  BatchShape shape;
  if (argc == 5) {
    shape.images = std::atoi(argv[2]);
    shape.width = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    shape.height = static_cast<uint32_t>(std::strtoul(argv[4], nullptr, 10));
    // atoi and strtoul give 0 for text that is not a number, so this refuses that as well.
    if (shape.images < 1 || shape.width < 1 || shape.height < 1) {
      std::fprintf(stderr, "usage: bench_batch [FIXTURE_DIR [COUNT WIDTH HEIGHT]]\n");
      return 2;
    }
  } else if (argc != 1 && argc != 2) {
    std::fprintf(stderr, "usage: bench_batch [FIXTURE_DIR [COUNT WIDTH HEIGHT]]\n");
    return 2;
  }
  return run(argc > 1 ? fs::path(argv[1]) : fs::path("build/bench_fixtures/batch"), shape);
}
