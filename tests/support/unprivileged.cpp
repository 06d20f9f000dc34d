/*
 * Runs a callable in a forked child with reduced rights and carries its text back over a pipe. The
 * child writes one tag byte and then the text; the parent reads to end of file, reaps the child
 * and turns the tag into the result. When the process is not root the callable runs in place, and
 * its exceptions reach the caller unconverted.
 */
#include "unprivileged.h"

#include <grp.h>
#include <pwd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>

namespace fixtures {

namespace {

// The first byte the child sends back.
constexpr char kRan = 'r';
constexpr char kCannotDrop = 'd';
constexpr char kThrew = 't';

}  // namespace

std::optional<std::string> run_unprivileged(const std::function<std::string()>& work) {
  if (::geteuid() != 0) return work();
  uid_t uid = 65534;
  gid_t gid = 65534;
  if (const passwd* nobody = ::getpwnam("nobody")) {
    uid = nobody->pw_uid;
    gid = nobody->pw_gid;
  }
  int channel[2];
  if (::pipe(channel) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return std::nullopt;
  }
  if (child == 0) {
    ::close(channel[0]);
    std::string text(1, kCannotDrop);
    // Groups go first and the user last, because after setuid the process has lost the right to
    // change its groups.
    if (::setgroups(0, nullptr) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() != 0) {
      try {
        text = kRan + work();
      } catch (const std::exception& e) {
        text = kThrew + std::string(e.what());
      } catch (...) {
        text = kThrew + std::string("an exception that is not a std::exception");
      }
    }
    for (std::size_t sent = 0; sent < text.size();) {
      const ssize_t n = ::write(channel[1], text.data() + sent, text.size() - sent);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    // Never back into the test runner's own code in the child.
    ::_exit(0);
  }
  ::close(channel[1]);
  std::string text;
  char buffer[512];
  // The loop ends once no write end is open, hence the close above. Reading before waitpid keeps a
  // child with a long text from blocking on a full pipe.
  for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(channel[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (text.empty()) return "the unprivileged child ended without an answer";
  if (text[0] == kCannotDrop) return std::nullopt;
  if (text[0] == kThrew) return "threw: " + text.substr(1);
  return text.substr(1);
}

}  // namespace fixtures
