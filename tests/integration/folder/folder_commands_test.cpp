// Folder pick, import, CSV export and hash rename through the dispatcher, on
// real files (written by exiftool) with fake dialogs and a recording event sink.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "async_test.h"
#include "command_client.h"
#include "core/platform.h"
#include "core/state_objects.h"
#include "image_fixtures.h"
#include "services/catalogue_queries.h"
#include "services/folder_import.h"
#include "services/sqlite_service.h"
#include "velunari/write_lock.h"

namespace {

namespace fs = std::filesystem;
using fixtures::ScratchDir;

class RecordingEvents : public EventSink {
 public:
  void emit(std::string_view event, const json& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  std::vector<std::pair<std::string, json>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

class ScriptedDialogs : public DialogService {
 public:
  std::optional<std::string> folder;
  std::optional<std::string> save_path;
  std::string folder_title;
  SaveFileRequest save_request;
  std::optional<std::string> pick_folder(const std::string& title) override {
    folder_title = title;
    return folder;
  }
  std::optional<std::string> save_file(const SaveFileRequest& request) override {
    save_request = request;
    return save_path;
  }
};

class FolderCommands : public ::testing::Test {
 protected:
  void SetUp() override { set_platform({&events_, &dialogs_, nullptr}); }
  void TearDown() override { set_platform({}); }

  json ok_value(std::string_view name, const json& arguments = json::object()) {
    auto reply = call_command(name, arguments);
    EXPECT_TRUE(reply.ok()) << name << ": " << reply.error.value_or("");
    return reply.value.value_or(json());
  }

  RecordingEvents events_;
  ScriptedDialogs dialogs_;
  ScratchDir dir_;
};

std::string write_tagged_jpeg(const ScratchDir& dir, const std::string& name,
                              const std::string& exiftool_args) {
  const std::string path = dir.write(name, fixtures::real_jpeg(16, 12));
  if (!exiftool_args.empty()) {
    auto out = fixtures::run_command("exiftool -q -overwrite_original " + exiftool_args + " " +
                                     fixtures::shell_quote(path));
    EXPECT_EQ(out.status, 0) << out.output;
  }
  return path;
}

std::string text_of(const std::string& path) {
  const auto bytes = fixtures::read_file_bytes(path);
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(FolderCommands, OpenAndReloadList_TheFolder) {
  dir_.write("b.jpg", fixtures::real_jpeg());
  dir_.write("note.txt", {1});
  const std::string folder = dir_.path().string();

  dialogs_.folder = std::nullopt;
  EXPECT_EQ(ok_value("open_folder"), json::parse(R"({"error":"USER_CANCELLED_FOLDER"})"));
  EXPECT_EQ(dialogs_.folder_title, "选择图片文件夹");

  dialogs_.folder = folder;
  EXPECT_EQ(ok_value("open_folder"), (json{{"folderPath", folder}, {"imageFiles", {folder + "/b.jpg"}}}));
  EXPECT_EQ(ok_value("reload_folder", {{"folderPath", folder + "/"}}),
            (json{{"folderPath", folder + "/"}, {"imageFiles", {folder + "/b.jpg"}}}));
  fs::create_directory(dir_.path() / "empty");
  EXPECT_EQ(ok_value("reload_folder", {{"folderPath", folder + "/empty"}}),
            json::parse(R"({"error":"NO_IMAGE_FILES"})"));
  auto missing = call_command("reload_folder", {{"folderPath", folder + "/missing"}});
  EXPECT_EQ(missing.error.value_or(""), "No such file or directory (os error 2)");
}

// Temporary files left by killed writes are gone once the folder is listed
// again for an import; the images and other files stay, and so does a
// temporary-looking file that no image of the folder would have written.
TEST_F(FolderCommands, ListingRemovesLeftoverWriteFiles) {
  dir_.write("b.jpg", fixtures::real_jpeg());
  fixtures::Bytes partial = fixtures::real_jpeg();
  partial.resize(partial.size() / 2);
  dir_.write("b.tmp_b", partial);
  // The leftover of a write whose image has since been renamed away goes too;
  // a user's file of that suffix stays.
  dir_.write("c.tmp_b", fixtures::real_jpeg());
  dir_.write("d.tmp_b", {'d', 'a', 't', 'a'});
  dir_.write("notes.txt", {1});
  const std::string folder = dir_.path().string();
  EXPECT_EQ(ok_value("reload_folder", {{"folderPath", folder}}),
            (json{{"folderPath", folder}, {"imageFiles", {folder + "/b.jpg"}}}));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_.path()))
    names.insert(entry.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"b.jpg", "d.tmp_b", "notes.txt"}));
}

TEST_F(FolderCommands, ImportBuildsRowsFromRealMetadataAndSendsEvents) {
  const std::string own = write_tagged_jpeg(
      dir_, "own.jpg",
      "-XMP-dc:Title=Sunset -XMP-dc:Description='Red sky' -XMP-dc:Subject=sky -XMP-dc:Subject=sea "
      "'-EXIF:UserComment={\"termforgebox\":\"Vornak\",\"method\":3,\"iskeywords\":1,\"isgetty\":0}'");
  const std::string foreign =
      write_tagged_jpeg(dir_, "Foreign.JPG", "-XMP-dc:Title=Other '-EXIF:UserComment=hello'");
  const std::string plain = write_tagged_jpeg(dir_, "plain.jpg", "");
  const std::string missing = (dir_.path() / "gone.png").string();
  const std::vector<std::string> paths = {own, foreign, plain, missing, own};

  const json reply = ok_value("get_iptc", {{"filePaths", paths}});
  EXPECT_EQ(reply, json::parse(R"({"processed":5,"success":true,"total":5})"));

  const json own_row = ok_value("get_single_file_by_path", {{"filepath", own}});
  EXPECT_EQ(own_row["title"], "Sunset");
  EXPECT_EQ(own_row["description"], "Red sky");
  EXPECT_EQ(own_row["keywords"], "sky,sea");
  EXPECT_EQ(own_row["isdone"], 1);
  EXPECT_EQ(own_row["method"], 0);  // enhanced normal is stored as normal
  EXPECT_EQ(own_row["filetype"], "JPG");
  EXPECT_EQ(own_row["mimetype"], "image/jpeg");

  const json foreign_row = ok_value("get_single_file_by_path", {{"filepath", foreign}});
  EXPECT_EQ(foreign_row["title"], "Other");
  EXPECT_EQ(foreign_row["usercomment"], "hello");
  EXPECT_EQ(foreign_row["isdone"], 0);
  EXPECT_EQ(foreign_row["method"], nullptr);

  const json missing_row = ok_value("get_single_file_by_path", {{"filepath", missing}});
  EXPECT_EQ(missing_row["file"], "gone.png");
  EXPECT_EQ(missing_row["filetype"], "PNG");
  EXPECT_EQ(missing_row["mimetype"], "image/png");
  EXPECT_EQ(missing_row["title"], nullptr);
  EXPECT_EQ(missing_row["keywords"], "");
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 2}}), json(4));

  const auto events = events_.events();
  ASSERT_EQ(events.size(), 6u);
  std::multiset<int> processed;
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(events[i].first, "processing-progress");
    EXPECT_EQ(events[i].second["total"], 5);
    const int n = events[i].second["processed"];
    EXPECT_EQ(events[i].second["progress"], n * 20);
    processed.insert(n);
  }
  EXPECT_EQ(processed, (std::multiset<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(events[5], (std::pair<std::string, json>{"processing-complete",
                                                     json::parse(R"({"processed":5,"total":5})")}));
}

// A marker that the reader refuses (a number out of range, a repeated
// member) is not the program's own: the file still gets its row and event.
TEST_F(FolderCommands, ImportOfAnUnreadableMarkerKeepsTheFile) {
  const std::string range = write_tagged_jpeg(
      dir_, "range.jpg", "'-EXIF:UserComment={\"termforgebox\":\"Vornak\",\"method\":1e400}'");
  const std::string twice = write_tagged_jpeg(
      dir_, "twice.jpg", "'-EXIF:UserComment={\"termforgebox\":\"Vornak\",\"method\":1,\"method\":2}'");
  EXPECT_EQ(ok_value("get_iptc", {{"filePaths", {range, twice}}}),
            json::parse(R"({"processed":2,"success":true,"total":2})"));
  for (const auto& path : {range, twice}) {
    const json row = ok_value("get_single_file_by_path", {{"filepath", path}});
    EXPECT_EQ(row["isdone"], 0) << path;
    EXPECT_EQ(row["method"], nullptr) << path;
  }
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[2].first, "processing-complete");
}

TEST_F(FolderCommands, ImportOfAnEmptyListEmptiesTheCatalogue) {
  ok_value("get_iptc", {{"filePaths", {write_tagged_jpeg(dir_, "a.jpg", "")}}});
  EXPECT_EQ(ok_value("get_iptc", {{"filePaths", json::array()}}),
            json::parse(R"({"processed":0,"success":true,"total":0})"));
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 2}}), json(0));
  const auto events = events_.events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (std::pair<std::string, json>{"processing-complete",
                                                         json::parse(R"({"processed":0,"total":0})")}));
}

TEST_F(FolderCommands, ImportKeepsAtMostTwentyReadsInFlight) {
  std::atomic<int> in_flight{0};
  std::atomic<int> most{0};
  std::atomic<int> reads{0};
  MetadataReader slow_reader = [&](const std::string& path) -> Result<json> {
    const int now = ++in_flight;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    --in_flight;
    const int n = ++reads;
    if (n % 10 == 0) return fail("Task join error: test");      // keeps the placeholder, still counts
    if (n % 10 == 5) throw std::runtime_error("abnormal end");  // not counted, no progress event
    return json{{"Title", path}};
  };
  TextList paths;
  for (int i = 0; i < 60; ++i) paths.push_back("/virtual/" + std::to_string(i) + ".jpg");
  // Result has no empty state, which co_spawn's handler needs: carry it in an optional.
  auto summary = *run_on_workers([&]() -> awaitable<std::optional<Result<ImportSummary>>> {
    auto pending = import_image_files(paths, slow_reader, events_);
    co_return co_await std::move(pending);
  }());
  ASSERT_TRUE(summary.ok()) << summary.error();
  // Never more than 20; how close a slow (sanitizer) build gets depends on its speed.
  EXPECT_LE(most.load(), 20);
  EXPECT_GE(most.load(), 10);
  EXPECT_EQ(summary->total, 60u);
  EXPECT_EQ(summary->processed, 54u);
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 55u);
  EXPECT_EQ(events.back().second, json::parse(R"({"processed":54,"total":60})"));
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 2}}), json(60));
}

TEST_F(FolderCommands, ProgressCountsRiseByOneFromEventToEvent) {
  // Many short tasks finishing together: files that are not there read fast.
  std::vector<std::string> paths;
  for (int i = 0; i < 3000; ++i)
    paths.push_back((dir_.path() / ("missing_" + std::to_string(i) + ".jpg")).string());
  ok_value("get_iptc", {{"filePaths", paths}});
  const auto events = events_.events();
  ASSERT_EQ(events.size(), paths.size() + 1);
  size_t out_of_order = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    ASSERT_EQ(events[i].first, "processing-progress");
    if (events[i].second["processed"] != i + 1) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0u);
  EXPECT_EQ(events[paths.size() - 1].second,
            json::parse(R"({"processed":3000,"progress":100,"total":3000})"));
}

// Rows of many tasks are written together, and a full row that is read
// before its placeholder was written goes in alone. A full row the table
// refuses leaves the placeholder either way, and its file is not counted.
namespace held_writer {
std::atomic<int> reads{0};
std::atomic<int> groups{0};
constexpr int kFirstReads = static_cast<int>(kImportConcurrency);

// The first group waits until the first files are all read, so every one
// of them comes with its placeholder still queued; the table refuses rows
// titled "refused".
void hold_first_group(Database& database) {
  if (groups++ > 0) return;
  database.with_connection([](sqlite3* connection) {
    return sqlite3_exec(connection,
                        "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.title = 'refused' "
                        "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END",
                        nullptr, nullptr, nullptr);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (reads.load() < kFirstReads && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
}  // namespace held_writer

TEST_F(FolderCommands, FullRowsReplaceOrTakeThePlaceOfTheirPlaceholders) {
  held_writer::reads = 0;
  held_writer::groups = 0;
  // Files 3, 8, 13, ... are refused: four of them among the first twenty.
  auto refused = [](int i) { return i % 5 == 3; };
  TextList paths;
  for (int i = 0; i < 300; ++i) paths.push_back("/virtual/many/" + std::to_string(i) + ".jpg");
  MetadataReader reader = [&](const std::string& path) -> Result<json> {
    const int i = std::stoi(fs::path(path).stem().string());
    held_writer::reads++;
    return json{{"Title", refused(i) ? "refused" : "title of " + path}};
  };
  set_before_import_group_for_tests(held_writer::hold_first_group);
  auto summary = *run_on_workers([&]() -> awaitable<std::optional<Result<ImportSummary>>> {
    auto pending = import_image_files(paths, reader, events_);
    co_return co_await std::move(pending);
  }());
  set_before_import_group_for_tests(nullptr);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_GE(held_writer::reads.load(), held_writer::kFirstReads);
  EXPECT_EQ(summary->processed, 240u);
  for (const int i : {0, 3, 8, 17, 18, 150, 298, 299}) {
    const json row = ok_value("get_single_file_by_path", {{"filepath", paths[i]}});
    ASSERT_TRUE(row.is_object()) << i;
    EXPECT_EQ(row["title"], refused(i) ? json(nullptr) : json("title of " + std::string(paths[i]))) << i;
    EXPECT_EQ(row["file"], std::to_string(i) + ".jpg") << i;
  }
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 2}}), json(300));
  // The rows of the first twenty files went in once each, so the ids of
  // the whole import are fewer than two a file.
  int64_t largest_id = 0;
  for (size_t i = 0; i < paths.size(); ++i) {
    const json row = ok_value("get_single_file_by_path", {{"filepath", std::string(paths[i])}});
    largest_id = std::max(largest_id, row["id"].get<int64_t>());
  }
  EXPECT_LE(largest_id, 2 * 300 - held_writer::kFirstReads);
  const auto events = events_.events();
  ASSERT_EQ(events.size(), 301u);
  EXPECT_EQ(events.back().second, json::parse(R"({"processed":240,"total":300})"));
}

TEST_F(FolderCommands, SaveCsvThroughTheDialog) {
  const std::string path = (dir_.path() / "out.csv").string();
  const json rows =
      json::parse(R"([{"filename":"a.jpg","title":"Hello, \"world\"","keywords":"sky,sea","n":8},
                                    {"filename":"b.jpg","title":"two\nlines","keywords":"","n":null}])");
  dialogs_.save_path = std::nullopt;
  EXPECT_EQ(ok_value("save_csv", {{"dataToSave", rows}, {"stockname", "AdobeStock"}}),
            json::parse(R"({"code":"USER_CANCELLED_SAVE","success":false})"));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(dialogs_.save_request.title, "Save CSV File");
  EXPECT_EQ(dialogs_.save_request.default_name, "AdobeStockmy_data.csv");
  EXPECT_EQ(dialogs_.save_request.filter_name, "CSV File");
  EXPECT_EQ(dialogs_.save_request.filter_extensions, std::vector<std::string>{"csv"});

  dialogs_.save_path = path;
  EXPECT_EQ(ok_value("save_csv", {{"dataToSave", rows}, {"stockname", "AdobeStock"}}),
            (json{{"filePath", path}, {"success", true}}));
  EXPECT_EQ(text_of(path),
            "filename,keywords,n,title\na.jpg,\"sky,sea\",8,\"Hello, "
            "\"\"world\"\"\"\nb.jpg,,null,\"two\nlines\"\n");

  // An independent reader sees the same fields.
  auto parsed = fixtures::run_command(
      "python3 -c 'import csv,json,sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline=\"\", "
      "encoding=\"utf-8\")))))' " +
      fixtures::shell_quote(path));
  ASSERT_EQ(parsed.status, 0) << parsed.output;
  EXPECT_EQ(json::parse(parsed.output), json::parse(R"([["filename","keywords","n","title"],
      ["a.jpg","sky,sea","8","Hello, \"world\""],["b.jpg","","null","two\nlines"]])"));

  EXPECT_EQ(ok_value("save_csv", {{"dataToSave", json::array()}, {"stockname", "Getty"}}),
            (json{{"filePath", path}, {"success", true}}));
  EXPECT_EQ(text_of(path), "\n");
  dialogs_.save_path = (dir_.path() / "no/such/folder.csv").string();
  EXPECT_EQ(call_command("save_csv", {{"dataToSave", rows}, {"stockname", "x"}}).error.value_or(""),
            "No such file or directory (os error 2)");
  // Only a regular file is written, and a FIFO without a reader does not hang the call.
  const fs::path fifo = dir_.path() / "pipe.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  dialogs_.save_path = fifo.string();
  EXPECT_EQ(call_command("save_csv", {{"dataToSave", rows}, {"stockname", "x"}}).error.value_or(""),
            "No such device or address (os error 6)");
  // Nor does one with a reader, or a character device, take the rows.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_EQ(call_command("save_csv", {{"dataToSave", rows}, {"stockname", "x"}}).error.value_or(""),
            "No such device or address (os error 6)");
  char sink[16];
  EXPECT_LE(::read(reader, sink, sizeof sink), 0);
  ::close(reader);
  dialogs_.save_path = "/dev/null";
  EXPECT_EQ(call_command("save_csv", {{"dataToSave", rows}, {"stockname", "x"}}).error.value_or(""),
            "No such device or address (os error 6)");
  dialogs_.save_path = dir_.path().string();
  EXPECT_EQ(call_command("save_csv", {{"dataToSave", rows}, {"stockname", "x"}}).error.value_or(""),
            "Is a directory (os error 21)");
}

// The hash rename renames a link itself, so it waits for the link's own
// lock, never for that of the file it names: a write holding the target
// does not hold up the rename of the link.
TEST_F(FolderCommands, RenameShaOfALinkWaitsForTheLinksOwnLock) {
  const auto wait_before = velunari::write_lock_wait();
  velunari::set_write_lock_wait(std::chrono::seconds(3));
  const std::string folder = dir_.path().string();
  const std::string target = write_tagged_jpeg(dir_, "target.jpg", "");
  const std::string link = folder + "/link.jpg";
  fs::create_symlink("target.jpg", link);
  ok_value("get_iptc", {{"filePaths", {link}}});
  auto target_lock = velunari::WriteLock::acquire(target);
  ASSERT_TRUE(target_lock.ok());
  std::optional<velunari::WriteLock> link_lock;
  {
    auto lock = velunari::WriteLock::acquire(link);
    ASSERT_TRUE(lock.ok());
    link_lock.emplace(std::move(*lock));
  }
  auto renamed = std::async(std::launch::async, [this] { return ok_value("rename_sha"); });
  // Until the rename waits for the link (bounded: a rename waiting on
  // another lock never shows here).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (velunari::WriteLock::waiting_for(link) == 0 && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  link_lock.reset();
  const json results = renamed.get();
  velunari::set_write_lock_wait(wait_before);
  const std::string digest =
      fixtures::run_command("printf '%s' " + fixtures::shell_quote(link) + " | sha1sum").output.substr(0, 40);
  EXPECT_EQ(results,
            json::array({json{{"filePath", folder + "/" + digest + ".jpg"}, {"status", "success"}}}));
  EXPECT_TRUE(fs::is_symlink(folder + "/" + digest + ".jpg"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
}

TEST_F(FolderCommands, RenameShaRenamesEveryRowAndNeverReplacesAFile) {
  const std::string folder = dir_.path().string();
  const std::string a = write_tagged_jpeg(dir_, "a.JPG", "");
  const std::string b = write_tagged_jpeg(dir_, "b.png", "");
  const std::string readme = dir_.write("README", {1, 2, 3});
  ok_value("get_iptc", {{"filePaths", {a, b, readme}}});

  const auto digest = [](const std::string& text) {
    return fixtures::run_command("printf '%s' " + fixtures::shell_quote(text) + " | sha1sum")
        .output.substr(0, 40);
  };
  // A file already at b's new name must survive.
  const std::string b_target = folder + "/" + digest(b) + ".png";
  dir_.write(digest(b) + ".png", {'k', 'e', 'e', 'p'});

  // The rows come in the database's order, which the import's concurrency decides.
  const auto sorted = [](json results) {
    std::sort(results.begin(), results.end(),
              [](const json& x, const json& y) { return x.dump() < y.dump(); });
    return results;
  };
  const json results = ok_value("rename_sha");
  const json expected = {json{{"filePath", folder + "/" + digest(a) + ".JPG"}, {"status", "success"}},
                         json{{"filePath", b}, {"message", "File exists (os error 17)"}, {"status", "error"}},
                         json{{"filePath", folder + "/" + digest(readme)}, {"status", "success"}}};
  EXPECT_EQ(sorted(results), sorted(expected));
  EXPECT_TRUE(fs::exists(folder + "/" + digest(a) + ".JPG"));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_TRUE(fs::exists(b));
  EXPECT_EQ(text_of(b_target), "keep");

  // The catalogue still holds the old paths: a second run fails for the moved files.
  const json again = ok_value("rename_sha");
  ASSERT_EQ(again.size(), 3u);
  for (const auto& result : again) {
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["message"], result["filePath"] == b ? "File exists (os error 17)"
                                                         : "No such file or directory (os error 2)");
  }

  ok_value("drop_table");
  EXPECT_EQ(ok_value("rename_sha"), json::array());
}

}  // namespace
