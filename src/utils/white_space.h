// Unicode white space (the White_Space property) in UTF-8 text.
#pragma once

#include <string_view>

bool is_white_space(char32_t code_point);

// `text` without white space at either end. Bytes that are not valid UTF-8
// count as non-blank.
std::string_view trim_white_space(std::string_view text);

// True when `text` is empty or holds white space only.
bool is_blank(std::string_view text);
