// The token file "token.enc": the sign-in token's fallback storage where the
// credential store cannot be used.
//
// Byte i of the file is byte i of the token's UTF-8 text XOR byte (i mod 38)
// of the build's token-file key; no header, no length, no terminator. The
// file is replaced atomically, mode 0600, in a folder created with mode 0700.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

inline constexpr std::size_t kTokenFileKeyLength = 38;

// XOR with the key, byte by byte (scrambling and unscrambling alike).
std::string scramble_token_bytes(std::string_view bytes);

// The file's bytes read back as text: each unscrambled byte is the character
// of that code (U+0000..U+00FF), in UTF-8.
std::string token_from_file_bytes(std::string_view file_bytes);

// Where the file lives, by preference: `override_path`; with
// `use_app_data_folder`, the application-data folder joined with
// "token.enc"; else $APPDATA/vornak/token.enc, $USERPROFILE/AppData/Roaming/
// vornak/token.enc or $HOME/.vornak/token.enc (a variable counts when it is
// set and valid UTF-8, empty included). Nothing when none applies or the
// path is not valid UTF-8.
std::optional<std::filesystem::path> token_file_location(const std::optional<std::filesystem::path>& override_path,
                                                         bool use_app_data_folder);

// Writes the scrambled token; its folder is made 0700 first when it was
// looser (and fails unless it is the user's own folder). Fails with "Failed to create directory: ",
// "Failed to create file: " (the file cannot be made) or "Failed to write
// token: " (it cannot be written, flushed or put in place) and the system's
// text.
Result<void> write_token_file(const std::filesystem::path& path, std::string_view token);

// The largest token file that is read: far beyond any token a header can
// carry, and small enough to be read at once.
inline constexpr std::size_t kTokenFileLimit = std::size_t{1} << 20;

// The outcome of reading the file at start-up. Only a regular file is read,
// never with an open that can block; a FIFO, a device or a file over the
// limit fails the read at once.
struct TokenFileRead {
  enum class Kind { kFound, kMissing, kFailed };
  Kind kind = Kind::kMissing;
  std::string text;  // the token (kFound) or the failure's text (kFailed)
};
TokenFileRead read_token_file(const std::filesystem::path& path);

// The path as the log lines show it: in double quotes, backslashes doubled.
std::string quoted_path(const std::filesystem::path& path);
