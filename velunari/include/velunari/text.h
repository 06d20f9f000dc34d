// Text helpers of the metadata library: lossy UTF-8/UTF-16 decoding,
// Unicode white-space trimming and case mapping.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velunari {

// Decodes bytes as UTF-8, each invalid sequence (maximal subpart) replaced by
// U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 form of code point `cp`.
// REQUIRES: cp is at most 0x10FFFF.
void append_utf8(std::string& out, char32_t cp);

// Decodes big-endian UTF-16 code units (an odd trailing byte is dropped),
// unpaired surrogates replaced by U+FFFD.
std::string utf16be_lossy(std::span<const std::uint8_t> bytes);

// Removes leading and trailing Unicode White_Space characters.
// REQUIRES: text is valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Removes trailing NUL characters.
std::string_view trim_trailing_nuls(std::string_view text);

// Splits at every ",", trims each piece of white space and drops empty ones.
std::vector<std::string> split_keyword_list(std::string_view text);

// Full Unicode lower- and upper-casing. REQUIRES: text is valid UTF-8.
std::string unicode_lower(std::string_view text);
std::string unicode_upper(std::string_view text);

}  // namespace velunari
