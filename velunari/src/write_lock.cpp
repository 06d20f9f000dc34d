#include "velunari/write_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "velunari/format.h"
#include "velunari/text.h"

namespace velunari {
namespace {

// The longest file name the file systems we write to accept, in bytes.
constexpr std::size_t kNameMax = 255;
// How much of a long stem a shortened temporary name keeps.
constexpr std::size_t kShortStemBytes = 100;
constexpr std::string_view kLockSuffix = ".lock";
constexpr std::chrono::milliseconds kLongestPoll{20};
// Another process's write ends well within this; a holder that does not
// (stopped, or stuck on a dead network share) fails the waiting write
// instead of hanging it.
constexpr std::chrono::seconds kDefaultWait{30};

// 64-bit FNV-1a. Two stems with one digest only share a lock and a
// temporary name, which serialises their writes and loses nothing.
std::uint64_t name_digest(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

std::string hex16(std::uint64_t value) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(16, '0');
  for (int i = 15; i >= 0; --i, value >>= 4) text[static_cast<std::size_t>(i)] = kHex[value & 0xF];
  return text;
}

// The folder part of a path (with its trailing separator, or empty) and the
// file name after it.
std::pair<std::string_view, std::string_view> split_path(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {{}, path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

using Clock = std::chrono::steady_clock;

std::atomic<std::int64_t> g_wait_ms{std::chrono::milliseconds(kDefaultWait).count()};
std::atomic<void (*)(const std::string&)> g_release_hook{nullptr};

// Holds the process-wide lock of one temporary path for as long as it lives.
// Not tied to a thread: a lock taken on one thread may be let go on another,
// as a coroutine that holds it moves between threads.
class TempPathLock {
 public:
  // Waits until `deadline` (a past one: not at all) while another writer of
  // this process holds the lock; see owns().
  TempPathLock(const std::string& temp_path, Clock::time_point deadline);
  ~TempPathLock();
  bool owns() const { return owns_; }
  TempPathLock(const TempPathLock&) = delete;
  TempPathLock& operator=(const TempPathLock&) = delete;

 private:
  // Guarded by table_mutex().
  struct Entry {
    bool held = false;
    int users = 0;
    std::condition_variable released;
  };
  using Table = std::unordered_map<std::string, std::shared_ptr<Entry>>;
  static std::mutex& table_mutex();
  // Entries live while some writer uses them, so the table stays small.
  static Table& table();

  std::string key_;
  std::shared_ptr<Entry> entry_;
  bool owns_ = false;
};

std::mutex& TempPathLock::table_mutex() {
  static std::mutex mutex;
  return mutex;
}

TempPathLock::Table& TempPathLock::table() {
  static auto* entries = new Table();
  return *entries;
}

// One key per file however the path was spelled: the folder's real path
// (links resolved) plus the file name.
std::string lock_key(const std::string& temp_path) {
  std::filesystem::path path(temp_path);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved))
    return (std::filesystem::path(resolved) / path.filename()).string();
  std::error_code ignored;
  return std::filesystem::absolute(path, ignored).lexically_normal().string();
}

TempPathLock::TempPathLock(const std::string& temp_path, Clock::time_point deadline)
    : key_(lock_key(temp_path)) {
  std::unique_lock guard(table_mutex());
  auto& slot = table()[key_];
  if (!slot) slot = std::make_shared<Entry>();
  entry_ = slot;
  ++entry_->users;
  owns_ = entry_->released.wait_until(guard, deadline, [this] { return !entry_->held; });
  if (owns_) entry_->held = true;
}

TempPathLock::~TempPathLock() {
  std::lock_guard guard(table_mutex());
  if (owns_) {
    entry_->held = false;
    entry_->released.notify_one();
  }
  if (--entry_->users == 0) table().erase(key_);
}

// Opens (creating) the lock file: never through a link, never anything but a
// regular file. Another user's lock file in a shared folder is opened
// read-only, which is enough for flock.
MetaResult<int> open_lock_file(const std::string& path) {
  constexpr int kCommon = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kCommon, 0644);
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | kCommon);
  if (fd < 0) return MetaError::from_errno(errno);
  struct stat info {};
  const int error = ::fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : ENXIO;
  if (error == 0) return fd;
  ::close(fd);
  return MetaError::from_errno(error);
}

// The descriptor holding the flock of `lock_path`, or -1 when another
// writer still holds it at `deadline`.
MetaResult<int> take_lock_file(const std::string& lock_path, Clock::time_point deadline) {
  std::chrono::milliseconds pause{1};
  while (true) {
    auto opened = open_lock_file(lock_path);
    if (!opened) return std::move(opened).error();
    const int fd = *opened;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if (error == EINTR) continue;
      if (error != EWOULDBLOCK || Clock::now() >= deadline) {
        ::close(fd);
        if (error != EWOULDBLOCK) return MetaError::from_errno(error);
        return -1;
      }
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - Clock::now()));
      pause = std::min(pause * 2, kLongestPoll);
    }
    // The holder before us removes the file before it lets go: ours is only
    // the lock if the name still stands for it.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      return fd;
    }
    ::close(fd);
    if (Clock::now() >= deadline) return -1;
  }
}

}  // namespace

std::string temp_file_name(std::string_view image_name) {
  // "photo.jpg" keeps "photo." and gets "tmp_b"; "photo" gets ".tmp_b".
  std::string_view stem = image_name;
  std::string_view separator = kTempSuffix.substr(0, 1);
  if (auto extension = path_extension(image_name)) {
    stem = image_name.substr(0, static_cast<std::size_t>(extension->data() - image_name.data()) - 1);
  }
  std::string name = std::string(stem) + std::string(separator) + std::string(kTempSuffix.substr(1));
  if (lock_file_name(name).size() <= kNameMax) return name;
  std::size_t keep = std::min(stem.size(), kShortStemBytes);
  // Never half a UTF-8 sequence.
  while (keep > 0 && keep < stem.size() && (static_cast<unsigned char>(stem[keep]) & 0xC0) == 0x80) --keep;
  return std::string(stem.substr(0, keep)) + "~" + hex16(name_digest(stem)) + std::string(kTempSuffix);
}

std::string temp_path_for(const std::string& image_path) {
  const auto [folder, name] = split_path(image_path);
  if (name.empty()) return image_path + std::string(kTempSuffix);
  return std::string(folder) + temp_file_name(name);
}

std::string lock_file_name(std::string_view temp_name) {
  return "." + std::string(temp_name) + std::string(kLockSuffix);
}

struct WriteLock::State {
  State(const std::string& temp_path, Clock::time_point deadline)
      : in_process(temp_path, deadline), temp_path(temp_path) {}
  ~State() {
    if (fd < 0) return;
    // Removed while still held, so no writer can take the file on its way out.
    ::unlink(lock_path.c_str());
    if (auto hook = g_release_hook.load()) hook(lock_path);
    ::close(fd);
  }

  TempPathLock in_process;
  std::string temp_path;
  std::string lock_path;
  int fd = -1;
};

namespace {

std::string lock_path_for(const std::string& temp_path) {
  const auto [folder, name] = split_path(temp_path);
  return std::string(folder) + lock_file_name(name);
}

}  // namespace

void set_write_lock_wait(std::chrono::milliseconds limit) { g_wait_ms.store(limit.count()); }

std::chrono::milliseconds write_lock_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }

void set_lock_release_hook_for_tests(void (*hook)(const std::string& lock_path)) { g_release_hook = hook; }

const std::string& WriteLock::temp_path() const { return state_->temp_path; }

WriteLock::WriteLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
WriteLock::WriteLock(WriteLock&&) noexcept = default;
WriteLock& WriteLock::operator=(WriteLock&&) noexcept = default;
WriteLock::~WriteLock() = default;

MetaResult<std::optional<WriteLock>> WriteLock::take(const std::string& temp_path, bool wait) {
  if (temp_path.find('\0') != std::string::npos) return MetaError::from_errno(EINVAL);
  // One limit for the whole wait, in this process's queue and on another
  // process's lock together, counted from the call.
  const auto deadline = Clock::now() + (wait ? write_lock_wait() : std::chrono::milliseconds(0));
  auto state = std::make_unique<State>(temp_path, deadline);
  if (!state->in_process.owns()) return std::optional<WriteLock>();
  state->lock_path = lock_path_for(temp_path);
  auto fd = take_lock_file(state->lock_path, deadline);
  if (!fd) return std::move(fd).error();
  if (*fd < 0) return std::optional<WriteLock>();
  state->fd = *fd;
  return std::optional<WriteLock>(WriteLock(std::move(state)));
}

MetaResult<WriteLock> WriteLock::acquire(const std::string& image_path) {
  if (image_path.find('\0') != std::string::npos) return MetaError::from_errno(EINVAL);
  auto taken = take(temp_path_for(image_path), true);
  if (!taken) return std::move(taken).error();
  if (!*taken) return MetaError::with_text(MetaErrorKind::Locked, utf8_lossy(image_path));
  return std::move(**taken);
}

MetaResult<std::optional<WriteLock>> WriteLock::try_acquire(const std::string& image_path) {
  if (image_path.find('\0') != std::string::npos) return MetaError::from_errno(EINVAL);
  return take(temp_path_for(image_path), false);
}

MetaResult<std::optional<WriteLock>> WriteLock::try_acquire_temp(const std::string& temp_path) {
  return take(temp_path, false);
}

}  // namespace velunari
