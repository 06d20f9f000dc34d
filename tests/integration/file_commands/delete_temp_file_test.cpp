/*
 * Checks that delete_temp_file removes leftover exiftool temporary files, either the one belonging
 * to a single image or those lying directly in a folder. Each test fills a scratch folder of its
 * own with tiny files, calls the command, and compares both the reply and what remains on disk. A
 * singleOrAll of 0 selects the single image; the other values used here, 7, -1 and 1, select the
 * folder.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "command_client.h"

namespace {

namespace fs = std::filesystem;

class DeleteTempFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running at the same time out of each other's
    // folders.
    dir_ = fs::temp_directory_path() /
           ("temp-cleanup-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void touch(const std::string& name) { std::ofstream(dir_ / name) << "x"; }
  fs::path dir_;
};

TEST_F(DeleteTempFileTest, SingleFileMode) {
  touch("a.jpg");
  touch("a.jpg_exiftool_temp");
  auto deleted = call_command("delete_temp_file", {{"singleOrAll", 0}, {"filePath", (dir_ / "a.jpg").string()}});
  ASSERT_TRUE(deleted.ok()) << *deleted.error;
  EXPECT_EQ(*deleted.value, json::parse(R"({"code":"FILE_DELETE_SUCCESS","success":true})"));
  EXPECT_FALSE(fs::exists(dir_ / "a.jpg_exiftool_temp"));
  EXPECT_TRUE(fs::exists(dir_ / "a.jpg"));

  // The first call already removed the temporary file, so this is an ordinary reply with success
  // false, not a command error.
  auto absent = call_command("delete_temp_file", {{"singleOrAll", 0}, {"filePath", (dir_ / "a.jpg").string()}});
  EXPECT_EQ(*absent.value, json::parse(R"({"code":"FILE_NOT_FOUND","success":false})"));

  // A folder under the temporary name does yield a command error; the check leaves the error
  // number open.
  fs::create_directory(dir_ / "d.jpg_exiftool_temp");
  auto folder = call_command("delete_temp_file", {{"singleOrAll", 0}, {"filePath", (dir_ / "d.jpg").string()}});
  ASSERT_TRUE(folder.error.has_value());
  EXPECT_NE(folder.error->find("(os error "), std::string::npos) << *folder.error;
}

TEST_F(DeleteTempFileTest, FolderModeDeletesExactSuffixOnly) {
  touch("x.jpg_exiftool_temp");
  touch("y_exiftool_temp");
  // A name that is nothing but the suffix counts too, which makes three with x.jpg and y.
  touch("_exiftool_temp");
  touch("z_EXIFTOOL_TEMP");
  touch("keep.jpg");
  touch("a_exiftool_temp.jpg");  // the user's, only holding the suffix
  fs::create_directory(dir_ / "sub_exiftool_temp");
  auto reply = call_command("delete_temp_file", {{"singleOrAll", 7}, {"filePath", dir_.string()}});
  ASSERT_TRUE(reply.ok()) << *reply.error;
  EXPECT_EQ(*reply.value, json::parse(R"({"code":"TEMP_FILES_DELETED","count":3,"success":true})"));
  EXPECT_TRUE(fs::exists(dir_ / "z_EXIFTOOL_TEMP"));
  EXPECT_TRUE(fs::exists(dir_ / "keep.jpg"));
  EXPECT_TRUE(fs::exists(dir_ / "a_exiftool_temp.jpg"));
  EXPECT_TRUE(fs::is_directory(dir_ / "sub_exiftool_temp"));

  // Nothing is left to delete, which is still a success but has its own code.
  auto none = call_command("delete_temp_file", {{"singleOrAll", -1}, {"filePath", dir_.string()}});
  EXPECT_EQ(*none.value, json::parse(R"({"code":"TEMP_FILES_DELETED_0","count":0,"success":true})"));

  auto missing = call_command("delete_temp_file", {{"singleOrAll", 1}, {"filePath", (dir_ / "nope").string()}});
  ASSERT_TRUE(missing.error.has_value());
  EXPECT_EQ(*missing.error, "No such file or directory (os error 2)");
}

}  // namespace
