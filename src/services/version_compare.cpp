/*
 * Turns both version texts into number lists and compares them from the left until a position
 * differs.
 */
#include "services/version_compare.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace {

std::optional<uint32_t> read_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Checked at each digit, so the 64-bit value cannot wrap however long the piece is.
    if (value > UINT32_MAX) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

// A dropped piece leaves no gap: "1.x.3" gives {1, 3}, so 3 is compared as the second number.
std::vector<uint32_t> numbers_of(std::string_view version) {
  std::vector<uint32_t> numbers;
  for (;;) {
    const auto dot = version.find('.');
    if (auto number = read_piece(version.substr(0, dot))) numbers.push_back(*number);
    // Must come before the step past the dot: npos + 1 wraps to 0, and the loop would never end.
    if (dot == std::string_view::npos) break;
    version.remove_prefix(dot + 1);
  }
  return numbers;
}

}  // namespace

bool is_newer_version(std::string_view current, std::string_view latest) {
  if (current == latest) return false;
  const auto c = numbers_of(current);
  const auto l = numbers_of(latest);
  for (std::size_t i = 0; i < std::min(c.size(), l.size()); ++i) {
    if (c[i] != l[i]) return c[i] < l[i];
  }
  return false;
}
