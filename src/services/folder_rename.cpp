/*
 * Renames an image to a name hashed from its path, without replacing an existing file. The target
 * path is worked out first, then the image's write lock is taken, and the rename runs while the
 * lock object is alive. rename_file_to_sha first tries without waiting and blocks only if another
 * writer holds the lock. Failures come back as JSON result objects that carry the old path.
 */
#include "services/folder_rename.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "services/folder_import_rows.h"
#include "services/folder_scan.h"
#include "utils/os_error.h"
#include "velunari/write_lock.h"

namespace {

std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    // The high half of each byte goes first, so 0x3A becomes "3a"; SHA-1's 20 bytes give 40
    // digits.
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xF];
  }
  return hex;
}

// Renames without ever replacing an existing file. Where the file system has
// no RENAME_NOREPLACE, a hard link plus unlink gives the same guarantee.
int rename_no_replace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two errors lead to the fallback. Others, such as EEXIST for a taken name, are final
  // and go back to the caller.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link fails when the target name exists, which keeps the no-replace rule here too.
  if (link(from.c_str(), to.c_str()) != 0) return errno;
  if (unlink(from.c_str()) != 0) {
    // The old name could not be removed, so the new link is taken away again to leave the file
    // under one name. errno is saved first because this second unlink may overwrite it.
    const int error = errno;
    unlink(to.c_str());
    return error;
  }
  return 0;
}

// The system error behind a failed lock: another program's write that
// outlasts the wait reads as a busy file.
int lock_error_number(const velunari::MetaError& error) {
  if (error.kind() == velunari::MetaErrorKind::Io && error.io_error().category() == std::system_category()) {
    return error.io_error().value();
  }
  return EBUSY;
}

}  // namespace

// The hash covers the path text, not the file's contents, so the same image in another folder gets
// another name, and renaming a renamed file changes its name again.
std::string sha_file_name(const std::string& path) {
  std::string name = sha1_hex(path);
  const auto extension = file_name_extension(import_file_name(path));
  if (extension && !extension->empty()) name += "." + *extension;
  return name;
}

Result<std::string> sha_file_path(const std::string& path) {
  const std::string file_name = import_file_name(path);
  if (file_name.empty()) return fail("Invalid file path");
  // The folder part: everything before the last component (and its trailing
  // separators), as path parsing gives the parent.
  std::string folder = path;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const size_t slash = folder.rfind('/');
  // "/a.jpg" has its slash at 0 and keeps "/" as the folder, "/x/a.jpg" gives "/x", and a bare
  // "a.jpg" gives an empty folder and so a relative result.
  folder = slash == std::string::npos ? "" : folder.substr(0, slash == 0 ? 1 : slash);
  const std::string name = sha_file_name(path);
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

namespace {

json rename_failure(const std::string& path, const std::string& message) {
  return json{{"filePath", path}, {"message", message}, {"status", "error"}};
}

}  // namespace

json rename_lock_failure(const std::string& path, const velunari::MetaError& error) {
  return rename_failure(path, os_error_text(lock_error_number(error)));
}

json rename_locked_file_to_sha(const std::string& path) {
  auto target = sha_file_path(path);
  if (!target) return rename_failure(path, target.error());
  if (const int error = rename_no_replace(path, *target); error != 0)
    return rename_failure(path, os_error_text(error));
  return json{{"filePath", *target}, {"status", "success"}};
}

std::optional<json> rename_file_to_sha_now(const std::string& path) {
  // A path without a usable file name is refused before any lock is attempted.
  if (auto target = sha_file_path(path); !target) return rename_failure(path, target.error());
  auto lock = velunari::WriteLock::try_acquire(path);
  if (!lock) return rename_lock_failure(path, lock.error());
  // An empty lock inside a successful result means another writer holds the image, which is not an
  // error: the caller may wait or retry.
  if (!*lock) return std::nullopt;
  return rename_locked_file_to_sha(path);
}

json rename_file_to_sha(const std::string& path) {
  // A value here is a final result, success or failure; only nullopt goes on to the waiting
  // acquire.
  if (auto now = rename_file_to_sha_now(path)) return std::move(*now);
  auto lock = velunari::WriteLock::acquire(path);
  if (!lock) return rename_lock_failure(path, lock.error());
  return rename_locked_file_to_sha(path);
}
