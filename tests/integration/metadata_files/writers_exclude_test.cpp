// Writers of one image exclude each other across processes; the hash rename
// waits for them; a file put in the image's place meanwhile is left alone;
// the clean-up of a folder removes only leftovers of our own writer; a
// file-size limit and a long name are ordinary cases.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "../velunari_bridge/bridge_calls.h"
#include "file_replace.h"
#include "runtime/executors.h"
#include "runtime/process_signals.h"
#include "services/folder_rename.h"
#include "services/velunari_bridge.h"
#include "test_images.h"
#include "unprivileged.h"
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

// Another instance in the middle of writes: a process holding the write
// locks of `images` and, when `temp` is given, a temporary file of the first
// with those bytes. It takes them at once, or with `on_cue` only when take()
// tells it to (then without waiting). Runs until ended (at the latest when the
// test ends, failed or not); a pipe tells the parent whether it holds them.
class OtherWriter {
 public:
  explicit OtherWriter(const fs::path& image, const std::optional<Bytes>& temp = std::nullopt)
      : OtherWriter(std::vector<fs::path>{image}, temp, false) {}
  OtherWriter(const std::vector<fs::path>& images, const std::optional<Bytes>& temp, bool on_cue) {
    int cue[2];
    int answer[2];
    if (::pipe(cue) != 0) return;
    if (::pipe(answer) != 0) return;
    const pid_t child = ::fork();
    if (child == 0) {
      char byte = 0;
      if (on_cue && ::read(cue[0], &byte, 1) != 1) ::_exit(1);
      std::vector<velunari::WriteLock> locks;
      char held = 1;
      for (const auto& image : images) {
        if (on_cue) {
          auto lock = velunari::WriteLock::try_acquire(image.string());
          if (lock && *lock) locks.push_back(std::move(**lock));
          held = held && lock && *lock;
        } else {
          auto lock = velunari::WriteLock::acquire(image.string());
          if (!lock) ::_exit(1);
          locks.push_back(std::move(*lock));
        }
      }
      if (temp) write_file(velunari::temp_path_for(images.front().string()), *temp);
      if (::write(answer[1], &held, 1) != 1) ::_exit(1);
      while (true) ::pause();
    }
    ::close(cue[0]);
    ::close(answer[1]);
    pid_ = child;
    cue_ = cue[1];
    answer_ = answer[0];
    if (!on_cue) take_answer();
  }
  ~OtherWriter() {
    kill();
    if (cue_ >= 0) ::close(cue_);
    if (answer_ >= 0) ::close(answer_);
  }
  OtherWriter(const OtherWriter&) = delete;
  OtherWriter& operator=(const OtherWriter&) = delete;

  bool holds() const { return held_; }
  // An on-cue writer tries to take its locks now; whether it holds them.
  bool take() {
    const char byte = 1;
    if (pid_ > 0 && ::write(cue_, &byte, 1) == 1) take_answer();
    return held_;
  }
  // Killed as by kill -9: its files stay.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  void take_answer() {
    char byte = 0;
    held_ = pid_ > 0 && ::read(answer_, &byte, 1) == 1 && byte == 1;
  }

  pid_t pid_ = -1;
  int cue_ = -1;
  int answer_ = -1;
  bool held_ = false;
};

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

  enum class Kind { Plain, OtherOwner, Link, SecondName, Directory, ImageIsFolder };
  struct Case {
    std::string temp;
    std::string image;  // beside it; empty for none
    Bytes content;
    Kind kind;
    bool removed;
  };
  Bytes png_start = fixtures::real_png(4, 4);
  png_start.resize(png_start.size() / 2);
  const Bytes ff00 = {0xFF, 0x00, 0xD8, 0xFF, 0xE0};
  const Bytes x8900 = {0x89, 0x00, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00};
  const std::vector<Case> cases = {
      {"a.tmp_b", "a.jpg", jpeg_start(), Kind::Plain, true},
      {"p.tmp_b", "p.PNG", png_start, Kind::Plain, true},
      {"e.tmp_b", "e.jpeg", {}, Kind::Plain, true},  // killed before its first byte
      // The image was renamed, moved or deleted after its write was killed.
      {"gone.tmp_b", "", jpeg_start(), Kind::Plain, true},
      {"gone-png.tmp_b", "", png_start, Kind::Plain, true},
      {"other.tmp_b", "other.gif", jpeg_start(), Kind::Plain, true},
      {"text.tmp_b", "text.jpg", bytes_of("my notes\n"), Kind::Plain, false},
      {"notes.tmp_b", "", bytes_of("my notes\n"), Kind::Plain, false},
      // Only the first byte of a JPEG or PNG start.
      {"ff.tmp_b", "ff.jpg", ff00, Kind::Plain, false},
      {"ff-alone.tmp_b", "", ff00, Kind::Plain, false},
      {"x89.tmp_b", "x89.png", x8900, Kind::Plain, false},
      {"x89-alone.tmp_b", "", x8900, Kind::Plain, false},
      {"theirs.tmp_b", "theirs.jpg", jpeg_start(), Kind::OtherOwner, false},
      {"theirs-alone.tmp_b", "", jpeg_start(), Kind::OtherOwner, false},
      {"link.tmp_b", "link.jpg", {}, Kind::Link, false},
      {"link-alone.tmp_b", "", {}, Kind::Link, false},
      {"twice.tmp_b", "twice.jpg", jpeg_start(), Kind::SecondName, false},
      {"twice-alone.tmp_b", "", jpeg_start(), Kind::SecondName, false},
      {"dir.tmp_b", "dir.jpg", {}, Kind::Directory, false},
      {"dir-alone.tmp_b", "", {}, Kind::Directory, false},
      // What looks like an image's name is a folder: no write of ours.
      {"d.tmp_b", "d.jpg", jpeg_start(), Kind::ImageIsFolder, false},
      {velunari::temp_file_name(long_stem + ".jpg"), long_stem + ".jpg", jpeg_start(), Kind::Plain, true},
      {velunari::temp_file_name(long_stem + "y.jpg"), "", jpeg_start(), Kind::Plain, true},
  };
  const bool root = ::geteuid() == 0;
  for (const Case& c : cases) {
    if (c.kind == Kind::ImageIsFolder) {
      fs::create_directory(folder / c.image);
    } else if (!c.image.empty()) {
      write_file(folder / c.image, fixtures::real_jpeg());
    }
    switch (c.kind) {
      case Kind::Plain:
      case Kind::OtherOwner:
      case Kind::ImageIsFolder:
        write_file(folder / c.temp, c.content);
        break;
      case Kind::Link:
        fs::create_symlink(elsewhere / "target.jpg", folder / c.temp);
        break;
      case Kind::SecondName:
        write_file(folder / c.temp, c.content);
        fs::create_hard_link(folder / c.temp, elsewhere / ("kept-" + c.temp));
        break;
      case Kind::Directory:
        fs::create_directory(folder / c.temp);
        break;
    }
    if (c.kind == Kind::OtherOwner && root) {
      ASSERT_EQ(::chown((folder / c.temp).c_str(), 65534, 65534), 0);
    }
  }

  // Lock files of killed writers whose images are gone: an empty one goes
  // with its temporary file or alone; one with content is somebody's.
  write_file(folder / velunari::lock_file_name("gone.tmp_b"), {});
  write_file(folder / velunari::lock_file_name("lone.tmp_b"), {});
  write_file(folder / velunari::lock_file_name("kept.tmp_b"), bytes_of("mine"));

  velunari::remove_abandoned_temp_files(folder.path().string());
  EXPECT_FALSE(fs::exists(folder / velunari::lock_file_name("gone.tmp_b")));
  EXPECT_FALSE(fs::exists(folder / velunari::lock_file_name("lone.tmp_b")));
  EXPECT_TRUE(fs::exists(folder / velunari::lock_file_name("kept.tmp_b")));
  for (const Case& c : cases) {
    if (c.kind == Kind::OtherOwner && !root) continue;  // only root can make another user's file
    EXPECT_EQ(!fs::exists(fs::symlink_status(folder / c.temp)), c.removed) << c.temp;
    if (!c.image.empty()) {
      EXPECT_TRUE(fs::exists(folder / c.image)) << c.image;
    }
  }
  EXPECT_TRUE(fs::exists(elsewhere / "target.jpg"));
  EXPECT_TRUE(fs::exists(elsewhere / "kept-twice.tmp_b"));
  EXPECT_TRUE(fs::exists(elsewhere / "kept-twice-alone.tmp_b"));
}

// Sets how long a writer waits for an image's lock, for one test.
class LockWait {
 public:
  explicit LockWait(std::chrono::milliseconds limit) : before_(velunari::write_lock_wait()) {
    velunari::set_write_lock_wait(limit);
  }
  ~LockWait() { velunari::set_write_lock_wait(before_); }

 private:
  std::chrono::milliseconds before_;
};

// Far beyond any wait of these tests: reached only if a step hangs or waits
// out a long lock limit.
constexpr auto kHang = std::chrono::seconds(20);

// A write in progress, in another instance or in this one, keeps its file,
// whatever the file holds yet, and the clean-up does not wait for it (the
// lock limit is set far past the test's bound); once the writer is killed
// the next clean-up takes the file and the writer's lock file, and writes go
// on as before.
TEST(WritersExclude, CleanUpLeavesALiveWriteAlone) {
  const LockWait long_wait(std::chrono::seconds(45));
  TempFolder folder;
  write_file(folder / "busy.jpg", fixtures::real_jpeg());
  write_file(folder / "here.jpg", fixtures::real_jpeg());
  OtherWriter writer(folder / "busy.jpg", jpeg_start());
  ASSERT_TRUE(writer.holds());
  std::optional<velunari::WriteLock> here;
  {
    auto lock = velunari::WriteLock::acquire((folder / "here.jpg").string());
    ASSERT_TRUE(lock.ok());
    here.emplace(std::move(*lock));
  }
  write_file(folder / "here.tmp_b", jpeg_start());
  // The image of the other instance's write goes away meanwhile.
  write_file(folder / "gone.jpg", fixtures::real_jpeg());
  OtherWriter gone_writer(folder / "gone.jpg", jpeg_start());
  ASSERT_TRUE(gone_writer.holds());
  fs::remove(folder / "gone.jpg");

  auto cleaned = std::async(std::launch::async,
                            [&] { return velunari::remove_abandoned_temp_files(folder.path().string()); });
  ASSERT_EQ(cleaned.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(cleaned.get(), 0u);
  EXPECT_EQ(names_in(folder.path()),
            (std::set<std::string>{"busy.jpg", "busy.tmp_b", ".busy.tmp_b.lock", "here.jpg", "here.tmp_b",
                                   ".here.tmp_b.lock", "gone.tmp_b", ".gone.tmp_b.lock"}));

  writer.kill();
  gone_writer.kill();
  here.reset();
  EXPECT_EQ(velunari::remove_abandoned_temp_files(folder.path().string()), 3u);
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"busy.jpg", "here.jpg"}));

  ASSERT_TRUE(velunari::write_metadata((folder / "busy.jpg").string(), title("After")).ok());
  EXPECT_EQ(title_of(folder / "busy.jpg"), "After");
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"busy.jpg", "here.jpg"}));
}

// A holder that never lets go (a stopped instance, a dead share), in another
// process or in this one: the tries that never wait (the hash rename's first,
// under FILE_SERVICE, and each of a waiting write's) come back at once however
// long the lock's wait is, and a write fails after the lock's wait, with the
// image as it was.
TEST(WritersExclude, AStuckHolderFailsTheWriteInBoundedTime) {
  // What the program waits unless it sets the wait; the tests shorten it.
  EXPECT_EQ(velunari::write_lock_wait(), std::chrono::seconds(30));
  TempFolder folder;
  write_file(folder / "other.jpg", fixtures::real_jpeg());
  write_file(folder / "own.jpg", fixtures::real_jpeg());
  OtherWriter holder(folder / "other.jpg");
  ASSERT_TRUE(holder.holds());
  auto own = velunari::WriteLock::acquire((folder / "own.jpg").string());
  ASSERT_TRUE(own.ok());
  for (const std::string name : {"other.jpg", "own.jpg"}) {
    const LockWait long_wait(std::chrono::seconds(45));
    const std::string image = (folder / name).string();
    auto tries = std::async(std::launch::async, [&] {
      auto plain = velunari::WriteLock::try_acquire(image);
      auto for_write = velunari::try_lock_for_write(image);
      return plain.ok() && !*plain && for_write.ok() && !*for_write && !rename_file_to_sha_now(image);
    });
    ASSERT_EQ(tries.wait_for(kHang), std::future_status::ready) << name;
    EXPECT_TRUE(tries.get()) << name;
    EXPECT_TRUE(fs::exists(image)) << name;
  }
  const LockWait short_wait(std::chrono::milliseconds(300));
  for (const std::string name : {"other.jpg", "own.jpg"}) {
    const Bytes before = read_file(folder / name);
    auto write = std::async(std::launch::async, [&] {
      return velunari::write_metadata((folder / name).string(), title("Late"));
    });
    ASSERT_EQ(write.wait_for(kHang), std::future_status::ready) << name;
    const auto written = write.get();
    ASSERT_FALSE(written.ok()) << name;
    EXPECT_EQ(written.error().kind(), MetaErrorKind::Locked) << name;
    EXPECT_EQ(read_file(folder / name), before) << name;
  }
}

OtherWriter* g_late_writer = nullptr;
bool g_late_writer_held = false;

// A writer that comes just as the holder lets go takes the lock, and then it
// is the only holder: the lock file was gone before the holder's lock ended,
// so the newcomer's lock is on a new file that everyone after it meets.
TEST(WritersExclude, NoWriterTakesALockOnItsWayOut) {
  TempFolder folder;
  const fs::path image = folder / "a.jpg";
  write_file(image, fixtures::real_jpeg());
  OtherWriter late({image}, std::nullopt, true);
  g_late_writer = &late;
  velunari::set_lock_release_hook_for_tests(
      [](const std::string&) { g_late_writer_held = g_late_writer->take(); });
  {
    auto lock = velunari::WriteLock::acquire(image.string());
    ASSERT_TRUE(lock.ok());
  }
  velunari::set_lock_release_hook_for_tests(nullptr);
  ASSERT_TRUE(g_late_writer_held);
  auto after = velunari::WriteLock::try_acquire(image.string());
  ASSERT_TRUE(after.ok());
  EXPECT_FALSE(after->has_value()) << "two holders at once";
  late.kill();
}

// In a folder shared by several users, another user's lock file (read-only
// to us) is locked like our own: while its writer holds it a write of ours
// waits, and once that writer is gone the write goes through.
TEST(WritersExclude, AnotherUsersLockFileIsShared) {
  TempFolder folder;
  fs::permissions(folder.path(), fs::perms::all);
  const fs::path image = folder / "shared.jpg";
  write_file(image, fixtures::real_jpeg());
  fs::permissions(image, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  OtherWriter holder(image);
  ASSERT_TRUE(holder.holds());
  const auto busy = fixtures::run_unprivileged([&]() -> std::string {
    auto lock = velunari::WriteLock::try_acquire(image.string());
    if (!lock) return lock.error().describe();
    return *lock ? "taken" : "busy";
  });
  if (!busy) GTEST_SKIP() << "running as root and unable to switch to an unprivileged user";
  EXPECT_EQ(*busy, "busy");
  holder.kill();  // its lock file stays
  const auto written = fixtures::run_unprivileged([&]() -> std::string {
    auto result = velunari::write_metadata(image.string(), title("Theirs"));
    return result.ok() ? "written" : result.error().describe();
  });
  EXPECT_EQ(written, "written");
  EXPECT_EQ(title_of(image), "Theirs");
}

// More writes wait for held images than the blocking pool has threads: reads
// and writes of other images go on meanwhile, and once the holder lets go
// every waiting write lands.
TEST(WritersExclude, WaitsForHeldImagesHoldNoThread) {
  const LockWait long_wait(std::chrono::seconds(120));  // only the holder ends the waits
  TempFolder folder;
  std::vector<fs::path> held;
  for (int i = 0; i < kBlockingPoolThreads + 8; ++i) {
    held.push_back(folder / ("held-" + std::to_string(i) + ".jpg"));
    write_file(held.back(), fixtures::real_jpeg());
  }
  write_file(folder / "free.jpg", fixtures::real_jpeg());
  // Before the holder, so that a failed test ends the holder before it
  // waits for these.
  std::vector<std::future<std::string>> waits;
  std::future<std::string> others;
  OtherWriter holder(held, std::nullopt, false);
  ASSERT_TRUE(holder.holds());

  for (const auto& image : held) {
    waits.push_back(std::async(std::launch::async, [path = image.string()] {
      return bridge_calls::write_fields(path, "Waited", "", {}, "");
    }));
  }
  // Time for the writes to reach the held locks.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  others = std::async(std::launch::async, [&] {
    const json read = bridge_calls::read_fields(held.front().string());
    return read.value("FileType", "") + " " +
           bridge_calls::write_fields((folder / "free.jpg").string(), "Free", "", {}, "");
  });
  ASSERT_EQ(others.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(others.get(), "JPG ok");
  for (auto& wait : waits) EXPECT_EQ(wait.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  holder.kill();
  for (std::size_t i = 0; i < waits.size(); ++i) {
    ASSERT_EQ(waits[i].wait_for(kHang), std::future_status::ready) << i;
    EXPECT_EQ(waits[i].get(), "ok") << i;
    EXPECT_EQ(title_of(held[i]), "Waited") << i;
  }
  EXPECT_EQ(title_of(folder / "free.jpg"), "Free");
}

// Several processes take one image's lock in a loop; each holder creates a
// marker file exclusively while it holds the lock and removes it before it
// lets go. A waiter whose flock lands on a lock file that its holder already
// unlinked must start again, or two processes hold the lock at once.
TEST(WritersExclude, OneHolderAtATimeAcrossProcesses) {
  TempFolder folder;
  const std::string image = (folder / "shared.jpg").string();
  write_file(image, fixtures::real_jpeg());
  const std::string marker = (folder / "holder").string();
  constexpr int kProcesses = 6;
  constexpr int kRounds = 400;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t child = ::fork();
    if (child == 0) {
      const auto stop = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      for (int round = 0; round < kRounds && std::chrono::steady_clock::now() < stop; ++round) {
        auto lock = velunari::WriteLock::acquire(image);
        if (!lock) ::_exit(3);
        const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0) ::_exit(errno == EEXIST ? 2 : 4);
        ::close(fd);
        ::sched_yield();
        if (::unlink(marker.c_str()) != 0) ::_exit(2);  // another holder removed it
      }
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "2: two holders at once";
  }
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"shared.jpg"}));
}

// Something other than a regular file at the lock file's path fails the
// write at once (not after the lock's wait) and is left as it was; a link
// is not followed, so nothing appears at its target. The hash rename fails
// the same way.
TEST(WritersExclude, ALockPathThatIsNoFileFailsAtOnce) {
  const LockWait long_wait(std::chrono::seconds(45));
  TempFolder folder;
  TempFolder elsewhere;
  const fs::path image = folder / "a.jpg";
  write_file(image, fixtures::real_jpeg());
  const Bytes before = read_file(image);
  const fs::path lock_path = folder / velunari::lock_file_name("a.tmp_b");
  const fs::path target = elsewhere / "planted";

  enum class Planted { Link, Fifo, Folder };
  for (const Planted planted : {Planted::Link, Planted::Fifo, Planted::Folder}) {
    SCOPED_TRACE(static_cast<int>(planted));
    switch (planted) {
      case Planted::Link:
        fs::create_symlink(target, lock_path);
        break;
      case Planted::Fifo:
        ASSERT_EQ(::mkfifo(lock_path.c_str(), 0600), 0);
        break;
      case Planted::Folder:
        fs::create_directory(lock_path);
        break;
    }
    auto write =
        std::async(std::launch::async, [&] { return velunari::write_metadata(image.string(), title("No")); });
    ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
    const auto written = write.get();
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().kind(), MetaErrorKind::Io);
    auto renamed = std::async(std::launch::async, [&] { return rename_file_to_sha(image.string()); });
    ASSERT_EQ(renamed.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(renamed.get()["status"], "error");

    EXPECT_EQ(read_file(image), before);
    EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
    const auto status = fs::symlink_status(lock_path);
    EXPECT_EQ(status.type(), planted == Planted::Link   ? fs::file_type::symlink
                             : planted == Planted::Fifo ? fs::file_type::fifo
                                                        : fs::file_type::directory);
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"a.jpg", lock_path.filename().string()}));
    fs::remove(lock_path);
  }
}

ssize_t refuse_copy(int, off_t*, int, off_t*, std::size_t, unsigned) {
  errno = EXDEV;
  return -1;
}

std::atomic<int> g_copies{0};

ssize_t copy_once_then_refuse(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t,
                              unsigned flags) {
  if (g_copies++ == 0) return ::copy_file_range(in, in_offset, out, out_offset, 65536 + 3, flags);
  errno = EOPNOTSUPP;
  return -1;
}

// Where the kernel refuses to copy between the files (at once, or after a
// first part), the scan data behind the head that the read kept in memory
// is copied by reading and writing, all of it, from where the copy stopped.
TEST(WritersExclude, TheCopyByReadingAndWritingKeepsTheWholeTail) {
  TempFolder folder;
  const fs::path image = folder / "large.jpg";
  // Scan data of 3 MiB, several times the copy's buffer, with no marker in it.
  Bytes jpeg = fixtures::real_jpeg(16, 16);
  ASSERT_EQ(jpeg[jpeg.size() - 2], 0xFF);
  Bytes filler(3 * 1024 * 1024 + 12345);
  for (std::size_t i = 0; i < filler.size(); ++i)
    filler[i] = static_cast<std::uint8_t>((i * 131 + i / 7) % 251);
  jpeg.insert(jpeg.end() - 2, filler.begin(), filler.end());
  const auto scan_of = [](const Bytes& file) {
    const std::array<std::uint8_t, 2> sos = {0xFF, 0xDA};
    auto at = std::search(file.begin(), file.end(), sos.begin(), sos.end());
    return Bytes(at, file.end());
  };

  for (const velunari::CopyFileRange copy : {&refuse_copy, &copy_once_then_refuse}) {
    write_file(image, jpeg);
    g_copies = 0;
    velunari::set_copy_file_range_for_tests(copy);
    const auto written = velunari::write_metadata(image.string(), title("Large"));
    velunari::set_copy_file_range_for_tests(nullptr);
    ASSERT_TRUE(written.ok()) << written.error().describe();
    const Bytes after = read_file(image);
    EXPECT_EQ(scan_of(after), scan_of(jpeg));
    EXPECT_EQ(title_of(image), "Large");
    EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"large.jpg"}));
  }
  EXPECT_GE(g_copies.load(), 2);
}

// A writer in another process holds photo.jpg's lock: a write of photo.jpg
// and one of photo.png (same temporary name) wait for it and then run.
TEST(WritersExclude, WritesWaitForAnotherProcesssWriter) {
  TempFolder folder;
  write_file(folder / "photo.jpg", fixtures::real_jpeg());
  write_file(folder / "photo.png", fixtures::real_png(4, 4));
  OtherWriter writer(folder / "photo.jpg");
  ASSERT_TRUE(writer.holds());
  auto jpeg = std::async(std::launch::async, [&] {
    return velunari::write_metadata((folder / "photo.jpg").string(), title("J")).ok();
  });
  auto png = std::async(std::launch::async, [&] {
    return velunari::write_metadata((folder / "photo.png").string(), title("P")).ok();
  });
  EXPECT_EQ(jpeg.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(png.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  writer.kill();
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
  OtherWriter writer(image);
  ASSERT_TRUE(writer.holds());
  auto renamed = std::async(std::launch::async, [&] { return rename_file_to_sha(image); });
  EXPECT_EQ(renamed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_TRUE(fs::exists(image));
  writer.kill();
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

// Waits until this process has `count` writers in the line of `image`;
// false when they never come.
bool line_reaches(const fs::path& image, std::size_t count) {
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  while (velunari::WriteLock::waiting_for(image.string()) < count) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::future<std::string> write_title_async(const fs::path& image, const std::string& text) {
  return std::async(std::launch::async, [path = image.string(), text] {
    return bridge_calls::write_fields(path, text, "", {}, "");
  });
}

// A waiting write notices within a short poll that another instance's
// holder let go, well inside its wait; a try that then fails for another
// reason than a held lock ends the wait at once with that failure, not as
// a busy image at the wait's end.
TEST(WritersExclude, AWaitingWriteTriesOftenAndStopsAtAFailure) {
  const LockWait short_wait(std::chrono::milliseconds(1500));
  TempFolder folder;
  const fs::path image = folder / "a.jpg";
  write_file(image, fixtures::real_jpeg());
  {
    OtherWriter holder(image);
    ASSERT_TRUE(holder.holds());
    auto write = write_title_async(image, "Soon");
    ASSERT_TRUE(line_reaches(image, 1));
    holder.kill();
    ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
    EXPECT_EQ(write.get(), "ok");
    EXPECT_EQ(title_of(image), "Soon");
  }
  const LockWait long_wait(std::chrono::seconds(4));
  OtherWriter holder(image);
  ASSERT_TRUE(holder.holds());
  const Bytes before = read_file(image);
  auto write = write_title_async(image, "Never");
  ASSERT_TRUE(line_reaches(image, 1));
  // The next try meets a folder where the lock file was.
  const fs::path lock_path = folder / velunari::lock_file_name("a.tmp_b");
  fs::remove(lock_path);
  fs::create_directory(lock_path);
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), "Failed to write metadata: IO error (check file/folder permissions or disk space)");
  EXPECT_EQ(read_file(image), before);
}

// A write's wait counts from its call, not from its first try: when busy
// file work holds the blocking pool past the wait, the write's first try
// that finds the image held is its last, and the holder letting go just
// after does not let it in.
TEST(WritersExclude, AWriteWaitsFromItsCallNotFromItsFirstTry) {
  const LockWait short_wait(std::chrono::milliseconds(800));
  TempFolder folder;
  const fs::path image = folder / "a.jpg";
  write_file(image, fixtures::real_jpeg());
  const Bytes before = read_file(image);
  std::optional<velunari::WriteLock> held;
  {
    auto lock = velunari::WriteLock::acquire(image.string());
    ASSERT_TRUE(lock.ok());
    held.emplace(std::move(*lock));
  }
  std::latch pool_free(1);
  std::latch pool_busy(kBlockingPoolThreads);
  for (int i = 0; i < kBlockingPoolThreads; ++i) {
    asio::post(blocking_pool(), [&] {
      pool_busy.count_down();
      pool_free.wait();
    });
  }
  pool_busy.wait();
  auto write = write_title_async(image, "Late");
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  pool_free.count_down();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  held.reset();
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), kImageBusyFailure);
  EXPECT_EQ(read_file(image), before);
}

// A write waits for the lock of the file that the image's link names; when
// the link names another file by the time the lock is taken, that file's
// lock is taken too, and while another instance holds it the write gives up
// on a busy image and touches neither file.
TEST(WritersExclude, ALinkMovedWhileWaitingTakesTheNewTargetsLock) {
  TempFolder folder;
  write_file(folder / "a.jpg", fixtures::real_jpeg());
  write_file(folder / "b.jpg", fixtures::real_jpeg());
  const fs::path link = folder / "link.jpg";
  fs::create_symlink("a.jpg", link);
  const Bytes a_before = read_file(folder / "a.jpg");
  const Bytes b_before = read_file(folder / "b.jpg");
  OtherWriter b_holder(folder / "b.jpg");
  ASSERT_TRUE(b_holder.holds());
  std::optional<velunari::WriteLock> a_lock;
  {
    auto lock = velunari::WriteLock::acquire((folder / "a.jpg").string());
    ASSERT_TRUE(lock.ok());
    a_lock.emplace(std::move(*lock));
  }
  auto write = write_title_async(link, "Moved");
  ASSERT_TRUE(line_reaches(folder / "a.jpg", 1));
  fs::create_symlink("b.jpg", folder / "link.new");
  fs::rename(folder / "link.new", link);
  a_lock.reset();
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), kImageBusyFailure);
  EXPECT_EQ(read_file(folder / "b.jpg"), b_before);
  EXPECT_EQ(read_file(folder / "a.jpg"), a_before);
}

// A waiter killed while its marker stands (or stopped: it no longer renews
// it) holds nobody up for long: a later write gets the image well within its
// wait, and no marker stays behind, nor one that lapsed beside no image.
TEST(WritersExclude, ADeadWaitersMarkerLapses) {
  const LockWait long_wait(std::chrono::seconds(12));
  TempFolder folder;
  const fs::path image = folder / "a.jpg";
  write_file(image, fixtures::real_jpeg());
  const fs::path marker = folder / velunari::waiting_file_name("a.tmp_b");
  std::optional<velunari::WriteLock> held;
  {
    auto lock = velunari::WriteLock::acquire(image.string());
    ASSERT_TRUE(lock.ok());
    held.emplace(std::move(*lock));
  }
  const pid_t waiter = ::fork();
  if (waiter == 0) {
    auto lock = velunari::WriteLock::acquire(image.string());
    ::_exit(lock.ok() ? 0 : 1);
  }
  ASSERT_GT(waiter, 0);
  const auto give_up = std::chrono::steady_clock::now() + kHang;
  // Until its entry is written (the file is created empty first).
  std::error_code missing;
  while (fs::file_size(marker, missing) == 0 || missing) {
    if (std::chrono::steady_clock::now() > give_up) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ::kill(waiter, SIGKILL);
  int status = 0;
  ::waitpid(waiter, &status, 0);
  ASSERT_TRUE(fs::exists(marker));
  held.reset();
  // The clean-up leaves a marker that still counts and removes one that
  // lapsed, whose image is gone.
  const fs::path lapsed = folder / velunari::waiting_file_name("gone.tmp_b");
  write_file(lapsed, bytes_of("an old marker"));
  fs::last_write_time(lapsed, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  EXPECT_EQ(velunari::remove_abandoned_temp_files(folder.path().string()), 0u);
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"a.jpg", marker.filename().string()}));

  auto write = write_title_async(image, "After");
  ASSERT_EQ(write.wait_for(kHang), std::future_status::ready);
  EXPECT_EQ(write.get(), "ok");
  EXPECT_EQ(names_in(folder.path()), (std::set<std::string>{"a.jpg"}));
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
  // The longest stem whose lock file's name ("." + stem + ".tmp_b.lock")
  // fits keeps its name; one byte more is cut. Both are written.
  const std::string longest(255 - velunari::lock_file_name(".tmp_b").size(), 'z');
  for (const std::string& edge : {longest, longest + "z"}) {
    write_file(folder / (edge + ".jpg"), fixtures::real_jpeg());
    const auto written = velunari::write_metadata((folder / (edge + ".jpg")).string(), title("Edge"));
    ASSERT_TRUE(written.ok()) << edge.size() << ": " << written.error().describe();
    EXPECT_EQ(title_of(folder / (edge + ".jpg")), "Edge");
    fs::remove(folder / (edge + ".jpg"));
  }
  EXPECT_EQ(velunari::temp_file_name(longest + ".jpg"), longest + ".tmp_b");
  EXPECT_EQ(velunari::lock_file_name(longest + ".tmp_b").size(), 255u);
  EXPECT_TRUE(velunari::temp_file_name(longest + "z.jpg").starts_with(std::string(100, 'z') + "~"));
  EXPECT_TRUE(temp.ends_with(".tmp_b"));
  EXPECT_EQ(velunari::temp_file_name(stem + ".png"), temp);
  EXPECT_NE(velunari::temp_file_name(stem + "y.jpg"), temp);
  EXPECT_EQ(velunari::temp_file_name("photo.final.png"), "photo.final.tmp_b");
  // A multi-byte character at the cut is kept whole.
  const std::string wide = std::string(99, 'x') + "\xC3\xA9" + std::string(200, 'x') + ".jpg";
  EXPECT_TRUE(velunari::temp_file_name(wide).starts_with(std::string(99, 'x') + "~"));
}

}  // namespace
