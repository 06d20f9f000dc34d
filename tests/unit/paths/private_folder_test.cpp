// tighten_private_folder: the application-data folder is narrowed to 0700
// when it is the user's own, and left exactly as it is otherwise.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "test_ca.h"
#include "utils/atomic_file.h"

namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link would report its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits: a folder left at 02700 would not pass for 0700.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

// Gives each test a fresh folder and removes it with its contents afterwards.
class PrivateFolderTest : public ::testing::Test {
 protected:
  void SetUp() override { root_ = make_unique_temp_folder("tfb-private"); }
  void TearDown() override { fs::remove_all(root_); }
  fs::path root_;
};

TEST_F(PrivateFolderTest, AnOwnFolderBecomes0700) {
  for (mode_t mode : {0755, 0777, 0711, 0750, 02775, 0700, 0500}) {
    SCOPED_TRACE(mode);
    // The number is written in decimal: mode 0755 makes the folder f493.
    const fs::path folder = root_ / ("f" + std::to_string(mode));
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    // mkdir's mode is cut by the umask, so the exact bits, setgid among them, are set by a
    // separate chmod.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    std::ofstream(folder / "token.enc") << "x";  // what it holds stays
    EXPECT_TRUE(tighten_private_folder(folder).ok());
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_TRUE(fs::exists(folder / "token.enc"));
  }
}

// A missing folder counts as success, so a caller needs no check for existence first.
TEST_F(PrivateFolderTest, AMissingFolderIsNotCreated) {
  EXPECT_TRUE(tighten_private_folder(root_ / "not there").ok());
  EXPECT_FALSE(fs::exists(root_ / "not there"));
}

TEST_F(PrivateFolderTest, ALinkOrAFileIsLeftAlone) {
  const fs::path target = root_ / "target";
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  fs::create_directory_symlink(target, root_ / "link");
  auto linked = tighten_private_folder(root_ / "link");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error(), "cannot open it as a folder: Not a directory (os error 20)");
  // The target is checked, not the link: a chmod that followed the link would show up here.
  EXPECT_EQ(mode_of(target), 0755u);

  std::ofstream(root_ / "plain") << "x";
  ::chmod((root_ / "plain").c_str(), 0644);
  auto plain = tighten_private_folder(root_ / "plain");
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error(), "cannot open it as a folder: Not a directory (os error 20)");
  EXPECT_EQ(mode_of(root_ / "plain"), 0644u);
}

// As root the subject is a folder given to another user; otherwise a folder
// that root owns. Either way the caller is not the owner.
TEST_F(PrivateFolderTest, AFolderOfAnotherUserIsLeftAlone) {
  // Serves the run without root: / stands in as the folder owned by user 0, and nothing has to be
  // created.
  fs::path folder = "/";
  uid_t owner = 0;
  if (::geteuid() == 0) {
    folder = root_ / "theirs";
    owner = 65534;
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
    // Giving a folder away takes root's rights, which is why this case is built in the root branch
    // alone.
    ASSERT_EQ(::chown(folder.c_str(), owner, owner), 0);
  }
  const mode_t before = mode_of(folder);
  auto tightened = tighten_private_folder(folder);
  ASSERT_FALSE(tightened.ok());
  EXPECT_EQ(tightened.error(), "it belongs to user " + std::to_string(owner) + ", not to this user");
  EXPECT_EQ(mode_of(folder), before);
  // Guards the check above: had the folder been 0700 from the start, an unchanged mode would prove
  // nothing.
  EXPECT_NE(before, 0700u);
}

}  // namespace
