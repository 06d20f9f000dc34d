// UTF-8 helpers for text that comes from outside (files, replies, paths).
#pragma once

#include <string>
#include <string_view>

// `bytes` with every malformed sequence (maximal invalid subpart) replaced by
// U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);
