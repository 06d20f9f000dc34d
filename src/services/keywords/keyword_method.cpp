/*
 * Maps a numeric method code to a copy of its row of request settings, or to nothing when no row
 * has that code.
 */
#include "services/keywords/keyword_method.h"

#include <array>

namespace {

// Rows are found by position, so row i must hold the enumerator of value i: code 3 reads the
// kNormalEnhanced row.
constexpr std::array<KeywordMethodInfo, 5> kMethods{{
    {KeywordMethod::kNormal, "/normal", "vornak", "get_normal_keywords", 49},
    {KeywordMethod::kGetty, "/getty", "gettytermforgebox1", "get_getty_keywords", 49},
    {KeywordMethod::kPrompt, "/prompt", "getprompt", "get_prompt_keywords", 0},
    {KeywordMethod::kNormalEnhanced, "/normalEnhanced", "vornak", "get_normal_enhanced_keywords", 49},
    {KeywordMethod::kGettyEnhanced, "/gettyEnhanced", "gettytermforgebox1", "get_getty_enhanced_keywords", 50},
}};

}  // namespace

std::optional<KeywordMethodInfo> keyword_method_info(int32_t code) {
  if (code < 0 || code >= static_cast<int32_t>(kMethods.size())) return std::nullopt;
  return kMethods[static_cast<size_t>(code)];
}
