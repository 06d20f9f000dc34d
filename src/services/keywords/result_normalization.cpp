/*
 * Rewrites a result object in place, with a fuller treatment for methods 0 and 3 than for the
 * others. Those two prefer the English keys, pad a short title and end with the category step; the
 * rest only get their keyword list reduced and the method code set. Word counting rests on a small
 * UTF-8 decoder, so that Unicode spaces separate words too.
 */
#include "services/keywords/result_normalization.h"

#include <algorithm>
#include <string>
#include <unordered_set>
#include <vector>

// The order is part of the data, because a category is exported by position: "Graphic Resources"
// at index 7 is written as 8. Reordering the names would change exported numbers.
const std::array<std::string_view, 21> ADOBE_CATEGORIES = {
    "Animals",         "Buildings and Architecture", "Business",  "Drinks",
    "The Environment", "States of Mind",             "Food",      "Graphic Resources",
    "Hobbies and Leisure", "Industry",               "Landscapes", "Lifestyle",
    "People",          "Plants and Flowers",         "Culture and Religion", "Science",
    "Social Issues",   "Sports",                     "Technology", "Transport",
    "Travel",
};

const std::array<std::string_view, 27> SHUTTERSTOCK_CATEGORIES = {
    "Abstract",        "Animals/Wildlife",   "Backgrounds/Textures", "Beauty/Fashion",
    "Buildings/Landmarks", "Business/Finance", "Celebrities",        "Education",
    "Food and Drink",  "Healthcare/Medical", "Holidays",             "Illustrations/Clip-Art",
    "Industrial",      "Interiors",          "Miscellaneous",        "Nature",
    "Objects",         "Parks/Outdoor",      "People",               "Religion",
    "Science",         "Signs/Symbols",      "Sports/Recreation",    "Technology",
    "The Arts",        "Transportation",     "Vintage",
};

namespace {

// Decodes one UTF-8 code point at `i` (advancing it); invalid bytes count as
// one non-space character.
char32_t next_code_point(std::string_view text, size_t& i) {
  const auto byte = static_cast<unsigned char>(text[i]);
  // The lead byte gives the sequence length: 0xC3 >> 5 is 0x6, so 2 bytes. A stray continuation
  // byte such as 0x80 matches no pattern and gives 0.
  int length = byte < 0x80 ? 1 : (byte >> 5) == 0x6 ? 2 : (byte >> 4) == 0xE ? 3 : (byte >> 3) == 0x1E ? 4 : 0;
  // The second test catches a sequence cut off by the end of the text, before the loop below could
  // read past it.
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask drops the length bits of the lead byte. For E3 80 80 it is 0x0F, leaving 3; two
  // shifts by 6 then give 0x3000, the ideographic space.
  char32_t cp = length == 1 ? byte : byte & (0xFF >> (length + 1));
  for (int k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    // Only the lead byte is consumed here, so the byte that broke the sequence is decoded by
    // itself next: in C3 20 the space still ends a word.
    if ((next & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  i += length;
  return cp;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Distinct strings of `source` (exact equality), first occurrence first, at
// most `limit`. Items that are not strings are skipped.
json distinct_keywords(const json& source, size_t limit) {
  json list = json::array();
  std::unordered_set<std::string> seen;
  for (const auto& item : source) {
    // The limit counts kept keywords, so duplicates and items that are not strings do not use it
    // up.
    if (list.size() >= limit) break;
    if (!item.is_string()) continue;
    const auto& keyword = item.get_ref<const std::string&>();
    if (seen.insert(keyword).second) list.push_back(keyword);
  }
  return list;
}

// The pointer refers into `object` and is valid only until that member is replaced or removed.
const json* array_member(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_array() ? &*found : nullptr;
}

// Overwrites an existing `to` member; when `from` is missing or not a string, `to` keeps what it
// had.
void copy_string_member(json& object, const char* from, const char* to) {
  auto found = object.find(from);
  if (found != object.end() && found->is_string()) object[to] = *found;
}

// The comparison is exact, so "animals" is not "Animals" and gets the fallback. A missing key is
// added with the fallback too.
template <size_t N>
void force_into(json& object, const char* key, const std::array<std::string_view, N>& names,
                std::string_view fallback) {
  auto found = object.find(key);
  if (found != object.end() && found->is_string()) {
    const auto& value = found->get_ref<const std::string&>();
    if (std::find(names.begin(), names.end(), value) != names.end()) return;
  }
  object[key] = std::string(fallback);
}

}  // namespace

size_t count_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (size_t i = 0; i < text.size();) {
    const bool space = is_unicode_white_space(next_code_point(text, i));
    // A word is counted at its first character, so leading, trailing and repeated spaces add
    // nothing: " a  b " gives 2.
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

bool title_has_enough_words(const json& result) {
  if (!result.is_object()) return false;
  auto title = result.find("title");
  if (title == result.end() || !title->is_string()) return false;
  return count_words(title->get_ref<const std::string&>()) >= 5;
}

void normalize_categories(json& result) {
  if (!result.is_object()) return;
  force_into(result, "adobe_category", ADOBE_CATEGORIES, kDefaultAdobeCategory);
  force_into(result, "shutterstock_category", SHUTTERSTOCK_CATEGORIES, kDefaultShutterstockCategory);
}

void normalize_keyword_result(json& result, int32_t method) {
  if (result.is_null()) result = json::object();
  // These limits repeat the keyword_limit values of the method table and have to be changed
  // together with them.
  const size_t limit = method == 4 ? 50 : 49;
  if (method == 0 || method == 3) {
    const json* source = array_member(result, "keywords_en");
    if (!source) source = array_member(result, "keywords");
    if (source) {
      // The new list is completed before the assignment, because `source` may point at the very
      // "keywords" member being replaced.
      json keywords = distinct_keywords(*source, limit);
      result["keywords"] = std::move(keywords);
    }
    // This must precede the title check, so that the English title is the one measured and padded.
    copy_string_member(result, "title_en", "title");
    copy_string_member(result, "description_en", "description");
    result["method"] = method;
    auto title = result.find("title");
    // "Red rose" has 2 words and becomes "Red rose Very good content.", which has 5. A missing or
    // non-string title is not created or changed.
    if (!title_has_enough_words(result) && title != result.end() && title->is_string()) {
      *title = title->get<std::string>() + std::string(kTitleSuffix);
    }
    normalize_categories(result);
  } else {
    if (const json* source = array_member(result, "keywords")) {
      json keywords = distinct_keywords(*source, limit);
      result["keywords"] = std::move(keywords);
    }
    result["method"] = method;
  }
}
