// Writers of one image exclude each other across processes; the hash rename
// waits for them; a file put in the image's place meanwhile is left alone;
// the clean-up of a folder removes only leftovers of our own writer; a
// file-size limit and a long name are ordinary cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <thread>

#include "file_replace.h"
#include "runtime/process_signals.h"
#include "services/folder_rename.h"
#include "services/velunari_bridge.h"
#include "test_images.h"
#include "velunari/metadata_io.h"
#include "velunari/write_lock.h"

namespace {

using namespace test_images;
using velunari::MetaErrorKind;
namespace fs = std::filesystem;

velunari::ImageMetadata title(const std::string& text) { return build_write_record(text, "", {}, ""); }

std::string title_of(const fs::path& path) {
  auto read = velunari::read_metadata(path.string());
  return read.ok() ? read->xmp["Title"] : "<unreadable>";
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// Another instance in the middle of a write of `image`: a process holding its
// write lock and, when `temp` is given, a temporary file with those bytes.
// Runs until killed; a pipe tells the parent it holds the lock.
pid_t hold_like_a_writer(const fs::path& image, const std::optional<Bytes>& temp = std::nullopt) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    auto lock = velunari::WriteLock::acquire(image.string());
    if (!lock) ::_exit(1);
    if (temp) write_file(velunari::temp_path_for(image.string()), *temp);
    char done = 1;
    if (::write(ready[1], &done, 1) != 1) ::_exit(1);
    while (true) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool held = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  return held ? child : -1;
}

void end_process(pid_t child) {
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
}

Bytes jpeg_start() {
  Bytes bytes = fixtures::real_jpeg();
  bytes.resize(bytes.size() / 2);
  return bytes;
}

// Which files beside an image the clean-up takes: only a temporary file that
// our writer would have made for an image of the folder, ours, a plain file,
// starting like an image (or empty), and whose writer's lock is free.
TEST(WritersExclude, CleanUpRemovesOnlyItsOwnLeftovers) {
  TempFolder folder;
  fs::permissions(folder.path(), fs::perms::all);  // a folder every user may write to
  TempFolder elsewhere;
  write_file(elsewhere / "target.jpg", fixtures::real_jpeg());
  const std::string long_stem(250, 'x');

  enum class Kind { Plain, OtherOwner, Link, SecondName, Directory };
  struct Case {
    std::string temp;
    std::string image;  // beside it; empty for none
    Bytes content;
    Kind kind;
    bool removed;
  };
  Bytes png_start = fixtures::real_png(4, 4);
  png_start.resize(png_start.size() / 2);
  const std::vector<Case> cases = {
      {"a.tmp_b", "a.jpg", jpeg_start(), Kind::Plain, true},
      {"p.tmp_b", "p.PNG", png_start, Kind::Plain, true},
      {"e.tmp_b", "e.jpeg", {}, Kind::Plain, true},  // killed before its first byte
      {"notes.tmp_b", "", jpeg_start(), Kind::Plain, false},
      {"other.tmp_b", "other.gif", jpeg_start(), Kind::Plain, false},
      {"text.tmp_b", "text.jpg", bytes_of("my notes\n"), Kind::Plain, false},
      {"theirs.tmp_b", "theirs.jpg", jpeg_start(), Kind::OtherOwner, false},
      {"link.tmp_b", "link.jpg", {}, Kind::Link, false},
      {"twice.tmp_b", "twice.jpg", jpeg_start(), Kind::SecondName, false},
      {"dir.tmp_b", "dir.jpg", {}, Kind::Directory, false},
      {velunari::temp_file_name(long_stem + ".jpg"), long_stem + ".jpg", jpeg_start(), Kind::Plain, true},
      {velunari::temp_file_name(long_stem + "y.jpg"), "", jpeg_start(), Kind::Plain, false},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (!c.image.empty()) write_file(folder / c.image, fixtures::real_jpeg());
    switch (c.kind) {
      case Kind::Plain:
      case Kind::OtherOwner:
        write_file(folder / c.temp, c.content);
        break;
      case Kind::Link:
        fs::create_symlink(elsewhere / "target.jpg", folder / c.temp);
        break;
      case Kind::SecondName:
        write_file(folder / c.temp, c.content);
        fs::create_hard_link(folder / c.temp, elsewhere / "kept.jpg");
        break;
      case Kind::Directory:
        fs::create_directory(folder / c.temp);
        break;
    }
    if (c.kind == Kind::OtherOwner && root) {
      ASSERT_EQ(::chown((folder / c.temp).c_str(), 65534, 65534), 0);
    }
  }

  velunari::remove_abandoned_temp_files(folder.path().string());
  for (const Case& c : cases) {
    if (c.kind == Kind::OtherOwner && !root) continue;  // only root can make another user's file
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder / c.temp)), c.removed) << c.temp;
    if (!c.image.empty()) {
      EXPECT_TRUE(fs::exists(folder / c.image)) << c.image;
    }
  }
  EXPECT_TRUE(fs::exists(elsewhere / "target.jpg"));
  EXPECT_TRUE(fs::exists(elsewhere / "kept.jpg"));
}

// A write in progress in another instance keeps its file, whatever the file
// holds yet; once the writer is killed the next clean-up takes the file and
// the writer's lock file, and writes go on as before.
TEST(WritersExclude, CleanUpLeavesALiveWriteAlone) {
  TempFolder folder;
  write_file(folder / "busy.jpg", fixtures::real_jpeg());
  const pid_t writer = hold_like_a_writer(folder / "busy.jpg", jpeg_start());
  ASSERT_GT(writer, 0);
  EXPECT_EQ(velunari::remove_abandoned_temp_files(folder.path().string()), 0u);
  EXPECT_TRUE(fs::exists(folder / "busy.tmp_b"));

  end_process(writer);
  EXPECT_TRUE(fs::exists(folder / ".busy.tmp_b.lock"));
  EXPECT_EQ(velunari::remove_abandoned_temp_files(folder.path().string()), 1u);
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"busy.jpg"}));

  ASSERT_TRUE(velunari::write_metadata((folder / "busy.jpg").string(), title("After")).ok());
  EXPECT_EQ(title_of(folder / "busy.jpg"), "After");
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"busy.jpg"}));
}

// A writer in another process holds photo.jpg's lock: a write of photo.jpg
// and one of photo.png (same temporary name) wait for it and then run.
TEST(WritersExclude, WritesWaitForAnotherProcesssWriter) {
  TempFolder folder;
  write_file(folder / "photo.jpg", fixtures::real_jpeg());
  write_file(folder / "photo.png", fixtures::real_png(4, 4));
  const pid_t writer = hold_like_a_writer(folder / "photo.jpg");
  ASSERT_GT(writer, 0);
  auto jpeg = std::async(std::launch::async, [&] {
    return velunari::write_metadata((folder / "photo.jpg").string(), title("J")).ok();
  });
  auto png = std::async(std::launch::async, [&] {
    return velunari::write_metadata((folder / "photo.png").string(), title("P")).ok();
  });
  EXPECT_EQ(jpeg.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(png.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  end_process(writer);
  EXPECT_TRUE(jpeg.get());
  EXPECT_TRUE(png.get());
  EXPECT_EQ(title_of(folder / "photo.jpg"), "J");
  EXPECT_EQ(title_of(folder / "photo.png"), "P");
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"photo.jpg", "photo.png"}));
}

// The hash rename waits while another instance writes the image; a write that
// waited while the image was renamed fails and does not bring the old name
// back.
TEST(WritersExclude, HashRenameAndWritesTakeTurns) {
  TempFolder folder;
  const std::string image = (folder / "a.jpg").string();
  write_file(image, fixtures::real_jpeg());
  const pid_t writer = hold_like_a_writer(image);
  ASSERT_GT(writer, 0);
  auto renamed = std::async(std::launch::async, [&] { return rename_file_to_sha(image); });
  EXPECT_EQ(renamed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(image));
  end_process(writer);
  const json result = renamed.get();
  ASSERT_EQ(result["status"], "success") << result.dump();
  const std::string new_path = result["filePath"];

  // Held by this process as the rename holds it: the write queues, then
  // finds the image gone.
  const std::string second = (folder / "b.jpg").string();
  write_file(second, fixtures::real_jpeg());
  std::optional<velunari::WriteLock> held;
  {
    auto lock = velunari::WriteLock::acquire(second);
    ASSERT_TRUE(lock.ok());
    held.emplace(std::move(*lock));
  }
  auto write =
      std::async(std::launch::async, [&] { return velunari::write_metadata(second, title("Late")); });
  EXPECT_EQ(write.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  fs::rename(second, folder / "b-renamed.jpg");
  held.reset();
  const auto written = write.get();
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().kind(), MetaErrorKind::NotFound);
  EXPECT_EQ(names_in(folder.path()),
            (std::set<std::string>{fs::path(new_path).filename().string(), "b-renamed.jpg"}));
  EXPECT_NE(title_of(folder / "b-renamed.jpg"), "Late");
}

// Another program renamed a file over the image after the writer read it:
// the new version is not renamed over that file.
TEST(WritersExclude, AFileReplacedDuringTheWriteIsLeftAlone) {
  TempFolder folder;
  const std::string image = (folder / "photo.jpg").string();
  write_file(image, fixtures::real_jpeg());
  struct stat read {};
  ASSERT_EQ(::stat(image.c_str(), &read), 0);
  const velunari::FileIdentity identity{read.st_dev, read.st_ino};
  const Bytes replacement = fixtures::real_jpeg(16, 16);
  write_file(folder / "other.jpg", replacement);
  fs::rename(folder / "other.jpg", image);

  const std::string temp = velunari::temp_path_for(image);
  const Bytes new_version = fixtures::real_jpeg(8, 8);
  auto lock = velunari::WriteLock::acquire(image);
  ASSERT_TRUE(lock.ok());
  auto replaced = velunari::replace_file(image, temp, new_version, 0644, ::getuid(), ::getgid(), identity);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(read_file(image), replacement);
  EXPECT_FALSE(fs::exists(temp));

  // Moved away instead: nothing is created under the old name.
  fs::rename(image, folder / "moved.jpg");
  replaced = velunari::replace_file(image, temp, new_version, 0644, ::getuid(), ::getgid(), identity);
  ASSERT_FALSE(replaced.ok());
  EXPECT_EQ(replaced.error().kind(), MetaErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(image));
  EXPECT_FALSE(fs::exists(temp));
}

// Past a file-size limit the write fails as any disk error does: the process
// lives on, the image is unchanged and no temporary file stays behind.
TEST(WritersExclude, AFileSizeLimitFailsTheWriteOnly) {
  TempFolder folder;
  const fs::path image = folder / "big.jpg";
  write_file(image, fixtures::real_jpeg(64, 64));
  const Bytes before = read_file(image);

  const pid_t child = ::fork();
  if (child == 0) {
    ignore_file_size_signal();
    const rlimit limit{before.size() / 2, before.size() / 2};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
    auto written = velunari::write_metadata(image.string(), title("Too big"));
    const bool too_large = !written.ok() && written.error().kind() == MetaErrorKind::Io &&
                           written.error().io_error().value() == EFBIG;
    ::_exit(too_large ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file(image), before);
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"big.jpg"}));
}

// A stem as long as a file name may be: the write goes through a shorter
// temporary name, which photo.jpg and photo.png still share and two long
// stems do not.
TEST(WritersExclude, ALongStemIsWritten) {
  TempFolder folder;
  const std::string stem(250, 'x');
  write_file(folder / (stem + ".jpg"), fixtures::real_jpeg());
  write_file(folder / (stem + ".png"), fixtures::real_png(4, 4));
  for (const std::string extension : {".jpg", ".png"}) {
    const auto written = velunari::write_metadata((folder / (stem + extension)).string(), title("Long"));
    ASSERT_TRUE(written.ok()) << written.error().describe();
    EXPECT_EQ(title_of(folder / (stem + extension)), "Long");
  }
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{stem + ".jpg", stem + ".png"}));

  const std::string temp = velunari::temp_file_name(stem + ".jpg");
  EXPECT_LE(velunari::lock_file_name(temp).size(), 255u);
  EXPECT_TRUE(temp.ends_with(".tmp_b"));
  EXPECT_EQ(velunari::temp_file_name(stem + ".png"), temp);
  EXPECT_NE(velunari::temp_file_name(stem + "y.jpg"), temp);
  EXPECT_EQ(velunari::temp_file_name("photo.final.png"), "photo.final.tmp_b");
  // A multi-byte character at the cut is kept whole.
  const std::string wide = std::string(99, 'x') + "\xC3\xA9" + std::string(200, 'x') + ".jpg";
  EXPECT_TRUE(velunari::temp_file_name(wide).starts_with(std::string(99, 'x') + "~"));
}

}  // namespace
