// KeywordMethod: the five kinds of generated result and what each one uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

enum class KeywordMethod : int32_t {
  kNormal = 0,
  kGetty = 1,
  kPrompt = 2,
  kNormalEnhanced = 3,
  kGettyEnhanced = 4,
};

struct KeywordMethodInfo {
  KeywordMethod method;
  std::string_view path;      // appended to the keyword server's address
  std::string_view function;  // "function" member of the request
  std::string_view command;   // the single-image command of the page
  int32_t keyword_limit;      // distinct keywords kept by the normalisation
};

// The row of `code`, or nullopt for a code outside 0..4.
std::optional<KeywordMethodInfo> keyword_method_info(int32_t code);

inline bool is_normal_mode(int32_t code) { return code == 0 || code == 3; }
inline bool is_getty_mode(int32_t code) { return code == 1 || code == 4; }
