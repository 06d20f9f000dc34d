/*
 * Checks check_write_permission against real files in a temporary folder that SetUp creates anew
 * for every test. Tests set up the files, modes or links they need, call the function, and then
 * compare the full error text or look at what is left on disk. TearDown has to restore permissions
 * before it can delete, because one test locks a folder.
 */
#include "services/write_probe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>

#include "fixtures.h"

namespace fs = std::filesystem;

namespace {

// Leftovers are looked for, and a link is planted, under this name, so those tests prove something
// only while it equals the name the probe itself uses.
constexpr const char* kProbeName = ".vornak_write_test_tmp";

class WriteProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("write_probe_" + std::to_string(::getpid()) + "_" + std::to_string(random()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::permissions(dir_, fs::perms::owner_all, ignored);
    // The iterator enters a folder only when it advances, so the owner bits added in the body are
    // in place before that folder is opened.
    for (auto& entry : fs::recursive_directory_iterator(dir_, ignored)) {
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    fs::remove_all(dir_, ignored);
  }
  std::string make_file(const std::string& name, const std::string& content = "x") {
    fs::path path = dir_ / name;
    std::ofstream(path) << content;
    return path.string();
  }
  fs::path dir_;
};

TEST_F(WriteProbeTest, WritableFileInWritableFolderPassesAndLeavesNothingBehind) {
  std::string image = make_file("photo.jpg", "original");
  ASSERT_TRUE(check_write_permission(image).ok());
  // symlink_status examines the entry itself, so even a dangling link would count as a leftover.
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir_ / kProbeName)));
  std::ifstream in(image);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "original");
}

TEST_F(WriteProbeTest, MissingFileOrFolderIsReportedWithThePath) {
  // The first path lacks only the file, the second its folder as well; both must give the same
  // message.
  for (std::string path : {(dir_ / "absent.jpg").string(), (dir_ / "gone" / "absent.jpg").string()}) {
    Result<void> result = check_write_permission(path);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "File does not exist: " + path);
  }
}

TEST_F(WriteProbeTest, FileWithoutWriteBitIsReadOnly) {
  // Decided by the mode bits alone, so this holds for root too.
  std::string image = make_file("photo.png");
  fs::permissions(image, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  Result<void> result = check_write_permission(image);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), "File is read-only and cannot be written: " + image);
}

TEST_F(WriteProbeTest, FolderWhereFilesCannotBeCreatedGivesTheOsErrorNumber) {
  fs::path locked = dir_ / "locked";
  fs::create_directory(locked);
  std::string image = (locked / "photo.jpg").string();
  std::ofstream(image) << "x";
  // The file is open to everyone and dir_ can be traversed, which leaves the missing write bits on
  // `locked` as the only cause of failure.
  fs::permissions(image, fs::perms::all);
  fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                              fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  // Root ignores mode bits, so the check must run as another user. An empty optional means that
  // switch was impossible, and the test is skipped.
  std::optional<std::string> outcome = upload_test::run_unprivileged([&] {
    Result<void> result = check_write_permission(image);
    return result.ok() ? std::string("ok") : result.error();
  });
  if (!outcome) GTEST_SKIP() << "running as root and unable to switch to an unprivileged user";
  EXPECT_EQ(*outcome, "Directory is not writable: " + locked.string() + " (os error 13)");
}

TEST_F(WriteProbeTest, PlantedLinkAtTheProbeNameIsNeitherFollowedNorRemoved) {
  std::string victim = make_file("victim.txt", "keep me");
  // Opening the probe name for writing through this link would alter victim.txt, so its content
  // reveals whether the link was followed.
  fs::create_symlink(victim, dir_ / kProbeName);
  std::string image = make_file("photo.jpg");
  (void)check_write_permission(image);
  std::ifstream in(victim);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, "keep me");
  EXPECT_TRUE(fs::is_symlink(dir_ / kProbeName));
}

TEST_F(WriteProbeTest, FileHeldOpenByAnotherProgramPasses) {
  std::string image = make_file("photo.jpg");
  int fd = ::open(image.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(check_write_permission(image).ok());
  ::close(fd);
}

TEST_F(WriteProbeTest, FolderPathProbesItsParent) {
  fs::create_directory(dir_ / "sub");
  EXPECT_TRUE(check_write_permission((dir_ / "sub").string()).ok());
  // A trailing slash must not change the outcome for the same folder.
  EXPECT_TRUE(check_write_permission((dir_ / "sub").string() + "/").ok());
}

TEST_F(WriteProbeTest, RootPassesWithoutProbing) { EXPECT_TRUE(check_write_permission("/").ok()); }

}  // namespace
