#include "velunari/write_lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <list>
#include <mutex>
#include <random>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velunari/format.h"
#include "velunari/text.h"

namespace velunari {
namespace {

// The longest file name the file systems we write to accept, in bytes.
constexpr std::size_t kNameMax = 255;
// How much of a long stem a shortened temporary name keeps.
constexpr std::size_t kShortStemBytes = 100;
constexpr std::string_view kLockSuffix = ".lock";
// As long as kLockSuffix, so that the name limit holds for both.
constexpr std::string_view kWaitSuffix = ".wait";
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
using WallClock = std::chrono::system_clock;

std::atomic<std::int64_t> g_wait_ms{std::chrono::milliseconds(kDefaultWait).count()};
std::atomic<void (*)(const std::string&)> g_release_hook{nullptr};

// One image's line in this process. Guarded by line_mutex().
struct Line {
  // A writer of this process holds the lock, or is trying the lock file.
  bool held = false;
  // The wake calls of the waiters, first come first.
  std::list<const std::function<void()>*> waiting;
  int users = 0;
};

std::mutex& line_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Lines live while some writer uses them, so the table stays small.
std::unordered_map<std::string, std::shared_ptr<Line>>& lines() {
  static auto* table = new std::unordered_map<std::string, std::shared_ptr<Line>>();
  return *table;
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

// A use of one image's line; the line goes when its last use does.
class LineUse {
 public:
  explicit LineUse(std::string key) : key_(std::move(key)) {
    std::lock_guard guard(line_mutex());
    auto& slot = lines()[key_];
    if (!slot) slot = std::make_shared<Line>();
    line_ = slot;
    ++line_->users;
  }
  ~LineUse() {
    std::lock_guard guard(line_mutex());
    if (--line_->users == 0) lines().erase(key_);
  }
  LineUse(const LineUse&) = delete;
  LineUse& operator=(const LineUse&) = delete;
  // REQUIRES: line_mutex() held.
  Line& line() const { return *line_; }

 private:
  std::string key_;
  std::shared_ptr<Line> line_;
};

// REQUIRES: line_mutex() held.
void wake_front(Line& line) {
  if (!line.waiting.empty()) (*line.waiting.front())();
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

// This process among the writers of a folder: its pid (another after a
// fork) and a random number (pids repeat across the machines of a share).
struct ProcessMark {
  std::uint64_t token;
  std::uint32_t pid;
  bool operator==(const ProcessMark&) const = default;
};

ProcessMark this_process() {
  static const std::uint64_t token = [] {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ device();
  }();
  return {token, static_cast<std::uint32_t>(::getpid())};
}

// A waiting marker's entry whose writer has not renewed it for this long
// counts for nothing: its writer was killed or stopped.
constexpr std::chrono::seconds kMarkerLife{2};
// More processes than this waiting for one image is not a case; entries
// beyond it are dropped, the youngest first.
constexpr std::size_t kMostEntries = 64;

// One process's entry in a waiting marker: since when its first waiter
// waits (wall clock, so that processes compare), who it is, when it last
// renewed the entry, and a check that a half-written entry fails.
struct WaitingEntry {
  std::int64_t since_ns = 0;
  ProcessMark owner{};
  std::int64_t renewed_ns = 0;
};

constexpr std::size_t kEntryBytes = 16 + 1 + 16 + 1 + 8 + 1 + 16 + 1 + 16 + 1;

std::int64_t wall_ns(WallClock::time_point at) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
}

std::string entry_text(const WaitingEntry& entry) {
  char text[kEntryBytes + 1];
  std::snprintf(text, sizeof text, "%016llx %016llx %08x %016llx ",
                static_cast<unsigned long long>(entry.since_ns),
                static_cast<unsigned long long>(entry.owner.token), entry.owner.pid,
                static_cast<unsigned long long>(entry.renewed_ns));
  std::string out(text);
  return out + hex16(name_digest(out)) + "\n";
}

std::optional<WaitingEntry> parse_entry(std::string_view text) {
  const std::string_view body = text.substr(0, kEntryBytes - 17);
  if (text.substr(kEntryBytes - 17, 16) != hex16(name_digest(body)) || text.back() != '\n')
    return std::nullopt;
  unsigned long long since = 0;
  unsigned long long token = 0;
  unsigned pid = 0;
  unsigned long long renewed = 0;
  if (std::sscanf(std::string(body).c_str(), "%16llx %16llx %8x %16llx ", &since, &token, &pid, &renewed) !=
      4)
    return std::nullopt;
  return WaitingEntry{static_cast<std::int64_t>(since), {token, pid}, static_cast<std::int64_t>(renewed)};
}

// The entries in the open marker file `fd` that their writers renew; a
// broken or half-written entry is none.
std::vector<WaitingEntry> read_entries_from(int fd) {
  std::vector<WaitingEntry> entries;
  std::string text(kEntryBytes * kMostEntries, '\0');
  const ssize_t got = ::pread(fd, text.data(), text.size(), 0);
  if (got <= 0) return entries;
  const std::int64_t now = wall_ns(WallClock::now());
  for (std::size_t at = 0; at + kEntryBytes <= static_cast<std::size_t>(got); at += kEntryBytes) {
    auto entry = parse_entry(std::string_view(text).substr(at, kEntryBytes));
    if (entry && now - entry->renewed_ns <= std::chrono::nanoseconds(kMarkerLife).count())
      entries.push_back(*entry);
  }
  return entries;
}

// The entries of the marker at `path`; none when there is no file or it
// is not ours to read.
std::vector<WaitingEntry> read_entries(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return {};
  struct stat info {};
  std::vector<WaitingEntry> entries;
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) entries = read_entries_from(fd);
  ::close(fd);
  return entries;
}

// Whether a writer of this process waiting since `since_ns` must let a
// writer of another process go first.
bool marker_bars(const std::vector<WaitingEntry>& entries, std::int64_t since_ns) {
  return std::any_of(entries.begin(), entries.end(), [&](const WaitingEntry& entry) {
    return !(entry.owner == this_process()) && entry.since_ns < since_ns;
  });
}

// The marker file at `path` opened with `flags` and flocked, so that a
// change of it (read, change, write back) is not interleaved with another
// process's; -1 when it cannot be had now (never waits: a process stopped
// there must not hold anyone up) or `path` no longer names the file opened.
int lock_marker_file(const std::string& path, int flags) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
  if (fd < 0) return -1;
  for (int round = 0; round < 3; ++round) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held {};
      struct stat named {};
      if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && ::lstat(path.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        return fd;
      break;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    std::this_thread::yield();
  }
  ::close(fd);
  return -1;
}

// Replaces this process's entry in the marker at `path`: by one waiting
// since `since_ns` (renewed now), or by none. With no entry left, the
// marker goes, when it is our user's file with one name. A marker that
// cannot be changed now (another user's, a read-only folder, another
// process changing it) only costs the order among processes this round.
void set_own_entry(const std::string& path, std::optional<std::int64_t> since_ns) {
  const int fd = lock_marker_file(path, since_ns ? O_RDWR | O_CREAT : O_RDWR);
  if (fd < 0) return;
  std::vector<WaitingEntry> entries = read_entries_from(fd);
  std::erase_if(entries, [](const WaitingEntry& entry) { return entry.owner == this_process(); });
  if (since_ns) entries.push_back({*since_ns, this_process(), wall_ns(WallClock::now())});
  std::sort(entries.begin(), entries.end(),
            [](const WaitingEntry& x, const WaitingEntry& y) { return x.since_ns < y.since_ns; });
  if (entries.size() > kMostEntries) entries.resize(kMostEntries);
  std::string text;
  for (const auto& entry : entries) text += entry_text(entry);
  struct stat info {};
  if (text.empty()) {
    if (::fstat(fd, &info) == 0 && info.st_nlink == 1 && info.st_uid == ::geteuid()) ::unlink(path.c_str());
  } else if (::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
    (void)::ftruncate(fd, static_cast<off_t>(text.size()));
  }
  ::close(fd);
}

// Says in the marker at `path` that this process's first waiter waits
// since `since_ns`, or renews that.
void claim_marker(const std::string& path, std::int64_t since_ns) { set_own_entry(path, since_ns); }

// Takes this process's entry (and those that lapsed) out of the marker at
// `path`, so that nothing of ours lingers in the folder.
void drop_marker(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) set_own_entry(path, std::nullopt);
}

// One try of the lock file at `lock_path`, never waiting: the descriptor
// holding its flock, or -1 when another process's writer holds it or has
// waited longer than `since_ns` (its marker at `marker_path`). With `claim`
// (the first of this process's line) a try that finds the lock held marks
// that this process waits.
MetaResult<int> try_lock_file(const std::string& lock_path, const std::string& marker_path,
                              std::int64_t since_ns, bool claim) {
  // The first of this process's line says so at every try, also while an
  // older writer goes first, so that none after it slips in when that one
  // is done.
  if (claim) claim_marker(marker_path, since_ns);
  if (marker_bars(read_entries(marker_path), since_ns)) return -1;
  // A holder on its way out may leave us a file it has already unlinked;
  // each round meets a newer file, so a few rounds settle it.
  for (int round = 0; round < 16; ++round) {
    auto opened = open_lock_file(lock_path);
    if (!opened) return std::move(opened).error();
    const int fd = *opened;
    int error = 0;
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0 && (error = errno) == EINTR) error = 0;
    if (error != 0) {
      ::close(fd);
      if (error != EWOULDBLOCK) return MetaError::from_errno(error);
      return -1;
    }
    // The holder before us removes the file before it lets go: ours is only
    // the lock if the name still stands for it.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino) {
      drop_marker(marker_path);
      return fd;
    }
    ::close(fd);
  }
  return -1;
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

std::string waiting_file_name(std::string_view temp_name) {
  return "." + std::string(temp_name) + std::string(kWaitSuffix);
}

namespace {

std::string beside(const std::string& temp_path, std::string (*name_of)(std::string_view)) {
  const auto [folder, name] = split_path(temp_path);
  return std::string(folder) + name_of(name);
}

}  // namespace

struct WriteLock::State {
  State(const std::string& temp_path, const std::string& key)
      : use(key),
        temp_path(temp_path),
        lock_path(beside(temp_path, lock_file_name)),
        marker_path(beside(temp_path, waiting_file_name)) {}
  ~State() {
    if (fd >= 0) {
      // Removed while still held, so no writer can take the file on its way out.
      ::unlink(lock_path.c_str());
      if (auto hook = g_release_hook.load()) hook(lock_path);
      ::close(fd);
    }
    if (!reserved) return;
    std::lock_guard guard(line_mutex());
    use.line().held = false;
    wake_front(use.line());
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Takes the lock within this process for a newcomer (`front` null: only
  // while nobody waits) or for the waiter whose wake call is `front` (only
  // at the front of the line); false when it may not.
  bool reserve(const std::function<void()>* front) {
    std::lock_guard guard(line_mutex());
    Line& line = use.line();
    const bool turn = front ? !line.waiting.empty() && line.waiting.front() == front : line.waiting.empty();
    if (line.held || !turn) return false;
    line.held = reserved = true;
    return true;
  }

  // One try, in this process and then on the lock file (try_lock_file);
  // whether this now holds the lock. The front waiter (`front` set) that
  // finds the lock held in this process still marks that this process waits.
  MetaResult<bool> try_lock(const std::function<void()>* front, std::int64_t since_ns) {
    if (!reserve(front)) {
      if (front) claim_marker(marker_path, since_ns);
      return false;
    }
    auto taken = try_lock_file(lock_path, marker_path, since_ns, front != nullptr);
    if (taken && *taken >= 0) {
      fd = *taken;
      return true;
    }
    std::lock_guard guard(line_mutex());
    use.line().held = reserved = false;
    if (!taken) return std::move(taken).error();
    return false;
  }

  LineUse use;
  std::string temp_path;
  std::string lock_path;
  std::string marker_path;
  // Whether this holds the lock within this process (Line::held).
  bool reserved = false;
  int fd = -1;
};

struct WriteLockWaiter::Impl {
  Impl(const std::string& temp_path, std::int64_t since, std::function<void()> wake_call)
      : key(lock_key(temp_path)),
        use(key),
        temp_path(temp_path),
        since_ns(since),
        wake(std::move(wake_call)) {
    std::lock_guard guard(line_mutex());
    Line& line = use.line();
    place = line.waiting.insert(line.waiting.end(), &wake);
    if (line.waiting.size() == 1) wake();
  }
  // The marker goes first: once this one has left, the next of the line
  // puts up its own.
  ~Impl() {
    if (claimed) drop_marker(beside(temp_path, waiting_file_name));
    leave();
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The next waiter comes to the front and is woken, also while this one
  // holds the lock: it marks at once that this process still waits, so
  // that no later writer of another process slips in at the hand-over.
  void leave() {
    std::lock_guard guard(line_mutex());
    if (!in_line) return;
    Line& line = use.line();
    const bool was_front = line.waiting.front() == &wake;
    line.waiting.erase(place);
    in_line = false;
    if (was_front) wake_front(line);
  }

  std::string key;
  LineUse use;
  std::string temp_path;
  std::int64_t since_ns;
  std::function<void()> wake;
  std::list<const std::function<void()>*>::iterator place;
  bool in_line = true;
  // Whether a try of this waiter may have left a marker of its own.
  bool claimed = false;
};

void set_write_lock_wait(std::chrono::milliseconds limit) { g_wait_ms.store(limit.count()); }

std::chrono::milliseconds write_lock_wait() { return std::chrono::milliseconds(g_wait_ms.load()); }

void set_lock_release_hook_for_tests(void (*hook)(const std::string& lock_path)) { g_release_hook = hook; }

const std::string& WriteLock::temp_path() const { return state_->temp_path; }

WriteLock::WriteLock(std::unique_ptr<State> state) : state_(std::move(state)) {}
WriteLock::WriteLock(WriteLock&&) noexcept = default;
WriteLock& WriteLock::operator=(WriteLock&&) noexcept = default;
WriteLock::~WriteLock() = default;

MetaResult<std::optional<WriteLock>> WriteLock::take(const std::string& temp_path) {
  if (temp_path.find('\0') != std::string::npos) return MetaError::from_errno(EINVAL);
  auto state = std::make_unique<State>(temp_path, lock_key(temp_path));
  auto taken = state->try_lock(nullptr, wall_ns(WallClock::now()));
  if (!taken) return std::move(taken).error();
  if (!*taken) return std::optional<WriteLock>();
  return std::optional<WriteLock>(WriteLock(std::move(state)));
}

MetaResult<WriteLock> WriteLock::acquire(const std::string& image_path) {
  // One limit for the whole wait, counted from the call.
  const auto deadline = Clock::now() + write_lock_wait();
  struct Signal {
    std::mutex mutex;
    std::condition_variable woken_up;
    bool woken = false;
  };
  auto signal = std::make_shared<Signal>();
  auto waiter = WriteLockWaiter::join(image_path, WallClock::now(), [signal] {
    std::lock_guard guard(signal->mutex);
    signal->woken = true;
    signal->woken_up.notify_one();
  });
  if (!waiter) return std::move(waiter).error();
  while (true) {
    if (waiter->at_front()) {
      auto taken = waiter->try_take();
      if (!taken) return std::move(taken).error();
      if (*taken) return std::move(**taken);
    }
    {
      std::unique_lock guard(signal->mutex);
      signal->woken_up.wait_until(guard, std::min(deadline, Clock::now() + WriteLockWaiter::kPoll),
                                  [&] { return signal->woken; });
      signal->woken = false;
    }
    // No try after the deadline: the wait is counted from the call.
    if (Clock::now() >= deadline) return MetaError::with_text(MetaErrorKind::Locked, utf8_lossy(image_path));
  }
}

MetaResult<std::optional<WriteLock>> WriteLock::try_acquire(const std::string& image_path) {
  if (image_path.find('\0') != std::string::npos) return MetaError::from_errno(EINVAL);
  return take(temp_path_for(image_path));
}

MetaResult<std::optional<WriteLock>> WriteLock::try_acquire_temp(const std::string& temp_path) {
  return take(temp_path);
}

std::size_t WriteLock::waiting_for(const std::string& image_path) {
  const std::string key = lock_key(temp_path_for(image_path));
  std::lock_guard guard(line_mutex());
  auto found = lines().find(key);
  return found == lines().end() ? 0 : found->second->waiting.size();
}

WriteLockWaiter::WriteLockWaiter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WriteLockWaiter::WriteLockWaiter(WriteLockWaiter&&) noexcept = default;
WriteLockWaiter& WriteLockWaiter::operator=(WriteLockWaiter&&) noexcept = default;
WriteLockWaiter::~WriteLockWaiter() = default;

MetaResult<WriteLockWaiter> WriteLockWaiter::join(const std::string& image_path, WallClock::time_point since,
                                                  std::function<void()> wake) {
  if (image_path.find('\0') != std::string::npos) return MetaError::from_errno(EINVAL);
  return WriteLockWaiter(std::make_unique<Impl>(temp_path_for(image_path), wall_ns(since), std::move(wake)));
}

bool WriteLockWaiter::at_front() const {
  std::lock_guard guard(line_mutex());
  return impl_->in_line && impl_->use.line().waiting.front() == &impl_->wake;
}

MetaResult<std::optional<WriteLock>> WriteLockWaiter::try_take() {
  if (!impl_->in_line) return std::optional<WriteLock>();
  auto state = std::make_unique<WriteLock::State>(impl_->temp_path, impl_->key);
  impl_->claimed = true;
  auto taken = state->try_lock(&impl_->wake, impl_->since_ns);
  if (!taken) return std::move(taken).error();
  if (!*taken) return std::optional<WriteLock>();
  // The take removed the marker.
  impl_->claimed = false;
  impl_->leave();
  return std::optional<WriteLock>(WriteLock(std::move(state)));
}

}  // namespace velunari
