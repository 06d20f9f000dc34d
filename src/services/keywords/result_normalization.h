// Shaping of a keyword server's result before it is stored and returned:
// a bounded list of distinct keywords, the English title and description
// copied to the plain keys, a padded short title, the method code, and the
// two agency categories forced into their fixed lists.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "utils/json.h"

// Adobe Stock's categories; the export writes a category as its index + 1.
extern const std::array<std::string_view, 21> ADOBE_CATEGORIES;
extern const std::array<std::string_view, 27> SHUTTERSTOCK_CATEGORIES;

inline constexpr std::string_view kDefaultAdobeCategory = "Graphic Resources";
inline constexpr std::string_view kDefaultShutterstockCategory = "Backgrounds/Textures";
inline constexpr std::string_view kTitleSuffix = " Very good content.";

// Runs the steps of `method` on `result` in place. A null result is treated as
// an empty object. REQUIRES: result is an object or null; method is 0, 1, 3 or 4.
void normalize_keyword_result(json& result, int32_t method);

// True when `result` is an object whose "title" is a string of 5 or more
// words separated by Unicode white space.
bool title_has_enough_words(const json& result);

// Replaces a category that is not exactly one of its list's names by the
// list's default. Does nothing to a value that is not an object.
void normalize_categories(json& result);

// Number of words of `text` split at runs of Unicode white space.
size_t count_words(std::string_view text);
