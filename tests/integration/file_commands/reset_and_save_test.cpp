// remove_metadata and save_single_image on real files, read back by exiftool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "async_test.h"
#include "command_client.h"
#include "core/state_objects.h"
#include "image_fixtures.h"
#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"
#include "services/velunari_bridge.h"

namespace {

namespace fs = std::filesystem;
using namespace fixtures;

// Compared as exact text, so the alphabetical key order and the absence of spaces matter.
constexpr const char* kResetMarker =
    R"({"description":"","isdone":0,"isgetty":0,"iskeywords":0,"keywords":[],"method":1,"termforgebox":"Vornak","title":""})";

// -G1 puts the group into each key, as in "XMP-dc:Title", and -n gives raw values. exiftool prints
// an array with one object per file; output that does not parse, or an empty array, becomes a null
// json instead of an exception.
json exiftool_read(const std::string& file) {
  auto out = run_command("exiftool -j -G1 -n " + shell_quote(file));
  auto parsed = json::parse(out.output, nullptr, false);
  return parsed.is_array() && !parsed.empty() ? parsed[0] : json();
}

class ResetAndSaveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("reset-save-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A folder left by an earlier process with the same id would otherwise bring old files into
    // the test.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A JPEG (or, by its name, a PNG) with a title, description and keywords
  // written by exiftool, and a done row.
  std::string described_image(const std::string& name) {
    const std::string path = (dir_ / name).string();
    const auto bytes = name.ends_with(".png") ? real_png(32, 24) : real_jpeg(32, 24);
    // The temporary stream closes at the end of this statement, so exiftool finds the complete
    // file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    // -overwrite_original avoids a backup copy beside the image. Repeating Subject builds a list
    // of two keywords.
    auto out = run_command("exiftool -q -overwrite_original -XMP-dc:Title=Old -XMP-dc:Description=Desc "
                           "-XMP-dc:Subject=one -XMP-dc:Subject=two " + shell_quote(path));
    EXPECT_EQ(out.status, 0) << out.output;
    run_on_workers([&]() -> awaitable<void> {
      auto database = co_await DATABASE.lock();
      NewFileRecord record;
      record.file = name;
      record.filepath = path;
      record.title = "Old";
      record.keywords = std::vector<std::string>{"one", "two"};
      // isdone and enorcn start at 1 so that a reset to 0 is visible.
      record.isdone = 1;
      record.enorcn = 1;
      EXPECT_TRUE(insert_file(*database, record).ok());
    }());
    return path;
  }

  // The path must already have a row, since the lookup is dereferenced without a check.
  FileRecord row(const std::string& path) {
    return run_on_workers([&]() -> awaitable<FileRecord> {
      auto database = co_await DATABASE.lock();
      co_return *get_file_by_path(*database, path).value();
    }());
  }

  fs::path dir_;
};

TEST_F(ResetAndSaveTest, RemoveMetadataKeepsTheFilesTextAndResetsTheRow) {
  const std::string image = described_image("reset me.jpg");
  // The second pass runs on an image that has already been reset and passes other json text; both
  // must give the same reply and end state.
  for (const char* json_text : {"", "{\"anything\":1}"}) {
    auto reply = call_command("remove_metadata", {{"filePath", image}, {"json", json_text}});
    ASSERT_TRUE(reply.ok()) << *reply.error;
    EXPECT_EQ(*reply.value, "success");
  }
  // The title, description and keywords inside the file survive; its user comment is replaced by
  // the marker.
  const json tags = exiftool_read(image);
  EXPECT_EQ(tags["XMP-dc:Title"], "Old");
  EXPECT_EQ(tags["XMP-dc:Description"], "Desc");
  EXPECT_EQ(tags["XMP-dc:Subject"], json({"one", "two"}));
  EXPECT_EQ(tags["ExifIFD:UserComment"], kResetMarker);

  // The row, unlike the file, loses its text: the "Old" title and the two keywords become empty
  // strings.
  const FileRecord reset = row(image);
  EXPECT_EQ(reset.title, "");
  EXPECT_EQ(reset.keywords, "");
  EXPECT_EQ(reset.description, "");
  EXPECT_EQ(reset.usercomment, kResetMarker);
  EXPECT_EQ(reset.isdone, 0);
  EXPECT_EQ(reset.iskeywords, 0);
  EXPECT_EQ(reset.isgetty, 0);
  EXPECT_EQ(reset.enorcn, 0);
  EXPECT_EQ(reset.method, 1);

  const std::string missing = (dir_ / "gone.jpg").string();
  // A missing file is reported inside the value, so the command itself still counts as ok.
  auto gone = call_command("remove_metadata", {{"filePath", missing}, {"json", ""}});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone.value, "error: File not found: " + missing);
}

TEST_F(ResetAndSaveTest, SaveSingleImageStoresTheEditedValues) {
  const std::string image = described_image("edited.jpg");
  // The keywords hold a number and a duplicate: 3 is dropped and the second "sky" stays, giving
  // sky, sea, sky. The termforgebox value sent in usercomment must not reach the file.
  const json edit = {{"title", "New title"},
                     {"description", "New description"},
                     {"keywords", {"sky", 3, "sea", "sky"}},
                     {"adobe_category", "Travel"},
                     {"usercomment", "{\"termforgebox\":\"Forged\"}"}};
  auto reply = call_command("save_single_image", {{"method", 3}, {"filePath", image}, {"jsonData", edit}});
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(*reply.value, json({{"writefile", "success"}}));

  const json tags = exiftool_read(image);
  EXPECT_EQ(tags["XMP-dc:Title"], "New title");
  EXPECT_EQ(tags["XMP-dc:Subject"], json({"sky", "sea", "sky"}));
  // Built from the edit, not from the usercomment sent with it: termforgebox is "Vornak", not
  // "Forged". The title, description and keywords appear under keys ending in _en, and method is
  // the 3 passed to the command.
  const std::string marker =
      R"({"adobe_category":"Travel","description_en":"New description","isdone":1,"isgetty":0,)"
      R"("iskeywords":1,"keywords_en":["sky","sea","sky"],"message":"","method":3,"termforgebox":"Vornak",)"
      R"("title_en":"New title"})";
  EXPECT_EQ(tags["ExifIFD:UserComment"], marker);
  const FileRecord saved = row(image);
  // The row stores the keyword list as one comma-joined string.
  EXPECT_EQ(saved.keywords, "sky,sea,sky");
  EXPECT_EQ(saved.method, 3);
  EXPECT_EQ(saved.usercomment, marker);

  const std::string missing = (dir_ / "gone.jpg").string();
  // Even with null jsonData the reply names the missing file as the reason.
  auto gone = call_command("save_single_image", {{"method", 0}, {"filePath", missing}, {"jsonData", nullptr}});
  ASSERT_TRUE(gone.ok());
  EXPECT_EQ(*gone.value,
            json({{"error", "File not found: " + missing}, {"message", "Write failed"}, {"writefile", "error"}}));
}

// A title the image cannot hold (beyond one JPEG segment; beyond what the
// reader takes from a PNG text chunk) is refused with a reason that says so;
// the file and its row stay as they were.
TEST_F(ResetAndSaveTest, SaveSingleImageRefusesATitleTooLargeToBeWritten) {
  // A JPEG segment has a 16-bit length, at most 65535 bytes, which 70000 exceeds. The PNG title is
  // 9 MiB, 9437184 bytes.
  const struct {
    const char* name;
    std::size_t title_size;
  } cases[] = {{"long.jpg", 70000}, {"long.png", 9u << 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = described_image(c.name);
    // Read after described_image has finished, so that exiftool's own changes are part of the
    // reference bytes.
    const Bytes before = read_file_bytes(image);
    // The keyword alone is small, yet it must not be stored either: the edit is refused as a whole
    // and the row keeps "one,two".
    const json edit = {{"title", std::string(c.title_size, 't')}, {"keywords", {"sky"}}};
    auto reply = call_command("save_single_image", {{"method", 0}, {"filePath", image}, {"jsonData", edit}});
    ASSERT_TRUE(reply.ok()) << *reply.error;
    EXPECT_EQ(*reply.value,
              json({{"error", kValueTooLargeFailure}, {"message", "Write failed"}, {"writefile", "error"}}));
    // Comparing whole files also catches a partial write that leaves the tags readable.
    EXPECT_EQ(read_file_bytes(image), before);
    const FileRecord kept = row(image);
    EXPECT_EQ(kept.title, "Old");
    EXPECT_EQ(kept.keywords, "one,two");
  }
}

}  // namespace
