// Peak memory of one command with a large input, over the idle process.
//
// Each run measures one case in a process of its own, as the page reaches
// the command: the message text is read by the bridge's parser, dispatched,
// and the reply is turned into the text that goes back to the page. The
// idle size is the resident size after a small warm-up call of the same
// command; the peak is the highest resident size from there until the
// reply has been made (the kernel's high-water mark, reset just before the
// message is built, so the message text itself counts). The keyword server
// runs in a child process, so that its copies of the reply are not counted.
//
//   bench_memory CASE WORK_DIR [SCALE]
//   CASE: get_iptc | save_single_image | save_single_image_largest | save_csv |
//         keyword_reply
//   (save_single_image: a 10 MiB title, which the write refuses;
//   save_single_image_largest: about the longest title it takes)
//   SCALE: the fraction of the full input to use (default 1)
//
// Prints the input size, the idle size, the peak over idle and their ratio,
// and a goal line: the peak over idle at most 10 times the input.
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "core/app_settings.h"
#include "core/platform.h"
#include "fake_service.h"
#include "image_fixtures.h"
#include "keyword_fakes.h"
#include "runtime/log.h"
#include "runtime/process_memory.h"
#include "shell/bridge_protocol.h"

namespace {

namespace fs = std::filesystem;

constexpr double kGoalRatio = 10.0;
// About the longest title a PNG write takes: the packet holds it as the
// title, the headline and inside the UserComment marker, and one text chunk
// of the reader holds at most 16 MiB.
constexpr std::size_t kLargestWrittenTitleKib = 5 * 1024;
constexpr auto kReplyLimit = std::chrono::minutes(20);

double mib(double bytes) { return bytes / (1024.0 * 1024.0); }

// A "Vm...:" line of /proc/self/status, in bytes.
double status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtod(line.c_str() + prefix.size(), nullptr) * 1024.0;
  }
  return 0;
}

// Sets the high-water mark of the resident size to the current size.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool done = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return done;
}

// The bridge's reply: the text that would go to the page.
class PageReply : public ReplySink {
 public:
  PageReply(int64_t id, std::string load) : id_(id), load_(std::move(load)) {}
  void resolve(const json& value) override { finish(true, reply_message(id_, value)); }
  void reject(const std::string& error) override { finish(false, rejection_message(id_, error)); }
  std::future<std::pair<bool, std::string>> outcome() { return done_.get_future(); }

 private:
  void finish(bool ok, json message) {
    done_.set_value({ok, to_compact_text(for_page_load(std::move(message), load_))});
  }
  int64_t id_;
  std::string load_;
  std::promise<std::pair<bool, std::string>> done_;
};

// The events as the bridge sends them: each one made into its text.
class TextEvents : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    const std::string text = to_compact_text(event_message(event, payload));
    sent_.fetch_add(text.size(), std::memory_order_relaxed);
  }

 private:
  std::atomic<std::size_t> sent_{0};
};

class SaveTo : public DialogService {
 public:
  explicit SaveTo(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const SaveFileRequest&) override { return path_; }

 private:
  std::string path_;
};

const std::string kRunKey(64, 'a');
const std::string kLoad(kPageLoadKeyLength, 'b');

// The page's message for `name` around arguments that `append_args`
// appends (a JSON object of about `args_size` bytes), built in place: only
// the message itself is made, no copy of a part of it.
std::string page_message(const std::string& name, std::size_t args_size,
                         const std::function<void(std::string&)>& append_args) {
  std::string message;
  message.reserve(args_size + name.size() + kRunKey.size() + kLoad.size() + 96);
  message += R"({"key":")" + kRunKey + R"(","id":7,"kind":"invoke","name":")" + name + R"(","load":")" + kLoad +
             R"(","args":)";
  append_args(message);
  message += '}';
  return message;
}

// The page's message for `name` around `args_text`, a JSON object.
std::string page_message(const std::string& name, std::string_view args_text) {
  return page_message(name, args_text.size(), [&](std::string& message) { message += args_text; });
}

// Runs one message through the bridge's parse and the dispatcher and gives
// the reply text (the message is released once it has been read, as the
// bridge does).
std::pair<bool, std::string> call_through_bridge(std::string message) {
  auto call = parse_page_call(message, kRunKey, takes_path_list);
  std::string().swap(message);
  if (!call) return {false, "message refused: " + call.error()};
  if (call->args_error) return {false, *call->args_error};
  auto reply = std::make_shared<PageReply>(call->id, call->load);
  auto outcome = reply->outcome();
  if (!dispatch_command(call->name, std::move(call->args), reply, std::move(call->repeated_args),
                        std::move(call->path_lists)))
    return {false, command_not_found_text(call->name)};
  if (outcome.wait_for(kReplyLimit) != std::future_status::ready) return {false, "no reply"};
  return outcome.get();
}

// One case: builds its message for a scale (1 is the full size) and checks
// the reply text.
struct Case {
  std::function<std::string(double scale)> label;    // what the input is
  std::function<std::string(double scale)> message;  // the page's message
  std::function<bool(const std::string& reply)> check;
  std::size_t extra_input = 0;  // input bytes not in the message (a server's reply)
};

std::string quoted_list(std::size_t count, const std::function<std::string(std::size_t)>& item,
                        std::size_t item_size) {
  std::string text;
  text.reserve(count * (item_size + 3) + 2);
  text += '[';
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ',';
    text += '"';
    text += item(i);
    text += '"';
  }
  text += ']';
  return text;
}

// "1,000,000 " + what, for the count at `scale`.
std::function<std::string(double)> counted(std::size_t full, std::string what) {
  return [full, what](double scale) {
    std::string digits = std::to_string(static_cast<std::size_t>(full * scale));
    for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(at, ",");
    return digits + " " + what;
  };
}

std::string numbered(const char* format, std::size_t i) {
  char text[64];
  std::snprintf(text, sizeof text, format, i);
  return text;
}

bool contains(const std::string& text, std::string_view part) { return text.find(part) != std::string::npos; }

Case get_iptc_case() {
  // Paths of files that are gone since the folder was listed (about as long
  // as a real folder's): each still gets its row, and the case measures the
  // import, not the image reader.
  const std::string folder = "/missing";
  return {counted(1'000'000, "paths"),
          [folder](double scale) {
            const auto count = static_cast<std::size_t>(1'000'000 * scale);
            const std::string list = quoted_list(
                count, [&](std::size_t i) { return folder + numbered("/IMG_%07zu.jpg", i); }, folder.size() + 16);
            return page_message("get_iptc", R"({"filePaths":)" + list + "}");
          },
          [](const std::string& reply) { return contains(reply, R"("success":true)"); }};
}

// save_single_image on a small PNG with a title of `full_kib` KiB (at scale
// 1). `refused`: the write is refused (a value beyond what the reader takes);
// otherwise it must succeed.
Case save_single_image_case(const fs::path& work, std::size_t full_kib, bool refused) {
  const std::string png = (work / "image.png").string();
  {
    const auto bytes = fixtures::real_png(64, 48);
    std::ofstream(png, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  return {[full_kib](double scale) {
            return "a PNG with a " + std::to_string(static_cast<std::size_t>(full_kib * scale)) + " KiB title";
          },
          [png, full_kib](double scale) {
            const auto size = static_cast<std::size_t>(full_kib * 1024 * scale);
            const std::string head = R"({"method":0,"filePath":)" + json(png).dump() +
                                     R"(,"jsonData":{"description":"Boats in a harbour","keywords":["sea","boat"],"title":")";
            return page_message("save_single_image", head.size() + size + 3, [&](std::string& message) {
              message += head;
              const std::size_t end = message.size() + size;
              while (message.size() + 12 <= end) message += "harbour sea ";
              message.resize(end, 'x');
              message += R"("}})";
            });
          },
          // A write the library refuses (a limit of its reader) is a reply
          // like any other: the peak up to it still counts (the warm-up's
          // small title is written).
          [refused](const std::string& reply) {
            return contains(reply, refused ? R"("writefile":)" : R"("writefile":"success")");
          }};
}

Case save_csv_case(const fs::path& work) {
  const std::string csv = (work / "out.csv").string();
  static SaveTo dialogs(csv);
  set_platform(Platform{&platform_events(), &dialogs, nullptr});
  return {counted(1'000'000, "rows"),
          [](double scale) {
            const auto count = static_cast<std::size_t>(1'000'000 * scale);
            // Rows of about 64 bytes, so that a million fit in one message.
            std::string list = "[";
            list.reserve(count * 66);
            for (std::size_t i = 0; i < count; ++i) {
              if (i) list += ',';
              char row[96];
              std::snprintf(row, sizeof row, R"({"Category":%zu,"Filename":"IMG_%07zu.jpg","Title":"Boats, dawn"})",
                            i % 9 + 1, i);
              list += row;
            }
            list += ']';
            return page_message("save_csv", R"({"dataToSave":)" + list + R"(,"stockname":"AdobeStock"})");
          },
          [](const std::string& reply) { return contains(reply, R"("success":true)"); }};
}

// The keyword server's reply body for a scale.
std::string keyword_reply_body(double scale) {
  const auto count = static_cast<std::size_t>(1'000'000 * scale);
  const std::string keywords = quoted_list(count, [](std::size_t i) { return numbered("kw%07zu", i); }, 9);
  return R"({"message":"ok","result":{"description":"Fishing boats in a quiet harbour at dawn","keywords":)" +
         keywords + R"(,"title":"Fishing boats in a quiet harbour at dawn"}})";
}

// Starts the fake service and keyword server in a child process that ends
// with this one; answers "/normal" with the body of `warm_up_scale`, then of
// `scale`. Sets the settings to reach them and signs in.
bool start_servers_in_child(double warm_up_scale, double scale) {
  int ready[2];
  if (pipe(ready) != 0) return false;
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    ::close(ready[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    FakeService& service = shared_fake_service();
    FakeHttpsServer& keywords = shared_fake_keyword_server();
    auto small = std::make_shared<std::string>(keyword_reply_body(warm_up_scale));
    auto full = std::make_shared<std::string>(keyword_reply_body(scale));
    auto served = std::make_shared<std::atomic<int>>(0);
    keywords.route("/normal", [small, full, served](const RecordedRequest&) {
      return FakeReply::text(200, served->fetch_add(1) == 0 ? *small : *full, "application/json");
    });
    const std::string lines = service.base_url() + "\n" + keywords.base_url() + "\n" + service.ca_file().string() + "\n";
    if (::write(ready[1], lines.data(), lines.size()) != static_cast<ssize_t>(lines.size())) std::_Exit(1);
    ::close(ready[1]);
    for (;;) pause();
  }
  ::close(ready[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(ready[0], buffer, sizeof buffer)) > 0;) text.append(buffer, n);
  ::close(ready[0]);
  std::vector<std::string> lines;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
    lines.push_back(text.substr(start, end - start));
  if (lines.size() != 3) return false;
  app_settings().service_base_url = lines[0];
  app_settings().extra_ca_file = lines[2];
  sign_in_for_test(lines[1]);
  return true;
}

Case keyword_reply_case(const fs::path& work) {
  const std::string jpeg = (work / "photo.jpg").string();
  {
    const auto bytes = fixtures::real_jpeg(64, 48);
    std::ofstream(jpeg, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string args = R"({"filePath":)" + json(jpeg).dump() + R"(,"enorcn":0,"preinput":""})";
  return {counted(1'000'000, "keywords in the reply"),
          [args](double) { return page_message("get_normal_keywords", args); },
          [](const std::string& reply) { return contains(reply, R"("writefile":"success")"); }};
}

int run(const std::string& name, const fs::path& work, double scale) {
  constexpr double kWarmUp = 0.001;
  fix_memory_release_threshold();  // as the application's start-up does
  fs::create_directories(work);
  app_settings().app_data_dir = work / "app-data";
  // Diagnostic lines are made as usual but go nowhere, as in the window.
  set_log_sinks([](std::string_view) {}, [](std::string_view) {});
  static TextEvents events;
  set_platform(Platform{&events, nullptr, nullptr});

  Case chosen;
  if (name == "get_iptc") {
    chosen = get_iptc_case();
  } else if (name == "save_single_image") {
    chosen = save_single_image_case(work, 10 * 1024, true);
  } else if (name == "save_single_image_largest") {
    chosen = save_single_image_case(work, kLargestWrittenTitleKib, false);
  } else if (name == "save_csv") {
    chosen = save_csv_case(work);
  } else if (name == "keyword_reply") {
    if (!start_servers_in_child(kWarmUp, scale)) {
      std::fprintf(stderr, "the fake servers did not start\n");
      return 1;
    }
    chosen = keyword_reply_case(work);
    chosen.extra_input = keyword_reply_body(scale).size();
  } else {
    std::fprintf(stderr, "unknown case %s\n", name.c_str());
    return 2;
  }
  // The images the write-backs go to have their catalogue rows.
  for (const char* image : {"image.png", "photo.jpg"}) {
    if (!fs::exists(work / image)) continue;
    auto listed = call_through_bridge(
        page_message("get_iptc", R"({"filePaths":[)" + json((work / image).string()).dump() + "]}"));
    if (!listed.first) {
      std::fprintf(stderr, "listing %s failed: %s\n", image, listed.second.c_str());
      return 1;
    }
  }

  auto warm = call_through_bridge(chosen.message(kWarmUp));
  if (!warm.first || !chosen.check(warm.second)) {
    std::fprintf(stderr, "%s warm-up failed: %.300s\n", name.c_str(), warm.second.c_str());
    return 1;
  }
  malloc_trim(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const double idle = status_bytes("VmRSS");
  const double catalogue_idle = static_cast<double>(sqlite3_memory_used());
  if (!reset_peak()) {
    std::fprintf(stderr, "cannot reset the peak resident size (/proc/self/clear_refs)\n");
    return 1;
  }
  std::string message = chosen.message(scale);
  const double input = static_cast<double>(message.size() + chosen.extra_input);
  const auto start = std::chrono::steady_clock::now();
  auto reply = call_through_bridge(std::move(message));
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double peak = status_bytes("VmHWM");
  if (!reply.first || !chosen.check(reply.second)) {
    std::fprintf(stderr, "%s failed: %.300s\n", name.c_str(), reply.second.c_str());
    return 1;
  }
  const double over = peak - idle;
  const double ratio = over / input;
  // The catalogue is an in-memory database: what it holds after an import
  // is the import's result, part of the peak but not a copy of the input.
  const double catalogue = static_cast<double>(sqlite3_memory_used()) - catalogue_idle;
  std::printf("%-18s %-42s input %8.1f MiB  idle %6.1f MiB  peak over idle %8.1f MiB  ratio %5.1fx  (%.1f s)\n",
              name.c_str(), chosen.label(scale).c_str(), mib(input), mib(idle), mib(over), ratio, seconds);
  if (contains(reply.second, R"("writefile":"error")"))
    std::printf("%-18s the write was refused: %.240s\n", name.c_str(), reply.second.c_str());
  if (catalogue >= 1024 * 1024)
    std::printf("%-18s of the peak over idle, the catalogue's growth: %.1f MiB (%.1fx the input)\n", name.c_str(),
                mib(catalogue), catalogue / input);
  std::printf("goal: %s peak over idle at most %.0fx its input (%.1f MiB): %.1fx (%s)\n", name.c_str(),
              kGoalRatio, mib(input), ratio, ratio <= kGoalRatio ? "met" : "not met");
  std::fflush(stdout);
  std::_Exit(0);  // the worker pool and the fakes are not torn down
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s get_iptc|save_single_image|save_single_image_largest|save_csv|keyword_reply WORK_DIR "
                 "[SCALE]\n",
                 argv[0]);
    return 2;
  }
  return run(argv[1], argv[2], argc > 3 ? std::strtod(argv[3], nullptr) : 1.0);
}
