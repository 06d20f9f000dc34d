/*
 * Keeps one token in a small file, XORed with a repeating build-time key. A caller picks the path
 * with token_file_location, then hands it to the write or read function. Writing secures the
 * folder before any token byte reaches it, then replaces the file atomically. Reading turns every
 * outcome, failures included, into a kind plus a text.
 */
#include "services/token_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "config/build_settings.h"
#include "core/app_paths.h"
#include "utils/atomic_file.h"
#include "utils/os_error.h"
#include "utils/small_file.h"

namespace {

constexpr std::string_view kKey = build_settings::kTokenFileKey;
static_assert(kKey.size() == kTokenFileKeyLength, "the token-file key must be 38 characters");

// Strict check: besides malformed sequences it refuses overlong forms, surrogates and values above
// U+10FFFF. Empty text is valid.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // Keeps the lead byte's payload bits: the mask is 0x1F for two bytes, 0x0F for three and 0x07
    // for four.
    char32_t cp = length == 1 ? c : c & (0x3F >> (length - 1));
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // Smallest code point that needs each length, indexed by length. The bytes C0 80 decode to 0,
    // below the 0x80 required of two bytes, so they are refused.
    const char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < minimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// A variable that is set and valid UTF-8 (an empty value counts).
std::optional<std::string> environment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

std::optional<std::filesystem::path> if_valid(std::filesystem::path path) {
  if (!is_valid_utf8(path.native())) return std::nullopt;
  return path;
}

}  // namespace

std::string scramble_token_bytes(std::string_view bytes) {
  std::string out(bytes);
  // The key wraps around, so byte 38 meets key byte 0 again. The asserted length also keeps the
  // modulo from dividing by zero.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ kKey[i % kKey.size()]);
  return out;
}

std::string token_from_file_bytes(std::string_view file_bytes) {
  std::string text;
  for (char c : scramble_token_bytes(file_bytes)) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x80) {
      text += static_cast<char>(code);
    } else {
      // Codes from 0x80 up take two UTF-8 bytes: 0xE9 becomes C3 A9. The result is therefore valid
      // UTF-8 whatever the file held, even when it was written with another key.
      text += static_cast<char>(0xC0 | (code >> 6));
      text += static_cast<char>(0x80 | (code & 0x3F));
    }
  }
  return text;
}

std::optional<std::filesystem::path> token_file_location(const std::optional<std::filesystem::path>& override_path,
                                                         bool use_app_data_folder) {
  if (override_path) return *override_path;
  if (use_app_data_folder) return if_valid(app_data_dir() / "token.enc");
  // A variable that is unset or not UTF-8 falls through to the next one, but once one is accepted
  // its result is final, even if empty. An empty value gives a relative path.
  if (auto appdata = environment("APPDATA")) return if_valid(std::filesystem::path(*appdata) / "vornak" / "token.enc");
  if (auto profile = environment("USERPROFILE"))
    return if_valid(std::filesystem::path(*profile) / "AppData" / "Roaming" / "vornak" / "token.enc");
  if (auto home = environment("HOME")) return if_valid(std::filesystem::path(*home) / ".vornak" / "token.enc");
  return std::nullopt;
}

Result<void> write_token_file(const std::filesystem::path& path, std::string_view token) {
  const std::filesystem::path folder = path.parent_path();
  if (auto made = ensure_private_folder(folder); !made) return fail("Failed to create directory: " + made.error());
  // Something other than a folder in the way counts as a folder not made.
  struct stat info {};
  // A bare file name has an empty parent, so the folder checks are skipped for it. stat follows
  // links, so a link to a folder passes as a folder.
  if (!folder.empty() && ::stat(folder.c_str(), &info) != 0) return fail("Failed to create directory: " + os_error_text(errno));
  if (!folder.empty() && !S_ISDIR(info.st_mode)) return fail("Failed to create directory: " + os_error_text(EEXIST));
  // A folder made earlier with a looser mode is narrowed before the token
  // goes into it: no other user may even list it.
  if (!folder.empty() && (info.st_mode & 077) != 0) {
    if (auto tightened = tighten_private_folder(folder); !tightened)
      return fail("Failed to create directory: " + tightened.error());
  }
  AtomicWriteStep failed_step;
  if (auto written = write_file_atomically(path, scramble_token_bytes(token), 0600, &failed_step); !written) {
    const char* prefix =
        failed_step == AtomicWriteStep::kCreate ? "Failed to create file: " : "Failed to write token: ";
    return fail(prefix + written.error());
  }
  return {};
}

// The text holds either the token or an error message, so callers must look at the kind before
// using it. A missing file is a kind of its own, not a failure.
TokenFileRead read_token_file(const std::filesystem::path& path) {
  const SmallFileRead read = read_small_file(path, kTokenFileLimit);
  using Kind = SmallFileRead::Kind;
  switch (read.kind) {
    case Kind::kRead:
      return {TokenFileRead::Kind::kFound, token_from_file_bytes(read.bytes)};
    case Kind::kMissing:
      return {TokenFileRead::Kind::kMissing, {}};
    case Kind::kDirectory:
      return {TokenFileRead::Kind::kFailed, "Failed to read token: " + os_error_text(EISDIR)};
    case Kind::kNotRegular:
      return {TokenFileRead::Kind::kFailed, "Failed to open file: not a regular file"};
    case Kind::kTooLarge:
      return {TokenFileRead::Kind::kFailed, "Failed to read token: the file is larger than the limit of 1 MiB"};
    case Kind::kOpenFailed:
      return {TokenFileRead::Kind::kFailed, "Failed to open file: " + read.error};
    case Kind::kReadFailed:
      break;
  }
  return {TokenFileRead::Kind::kFailed, "Failed to read token: " + read.error};
}

std::string quoted_path(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    // Quotes are escaped as well as backslashes, so the closing quote stays unambiguous: a"b is
    // shown as "a\"b".
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}
