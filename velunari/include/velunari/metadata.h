// ImageMetadata: the record that moves between image files and the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace velunari {

// Hash of a text with a per-map random seed: every map built with a fresh
// hasher iterates in its own order, so no code can come to rely on one.
class SeededTextHash {
 public:
  using is_transparent = void;
  SeededTextHash();  // draws a fresh seed
  std::size_t operator()(std::string_view text) const;

 private:
  std::uint64_t seed_;
};

// Text keys to text values, at most one value per key, iteration order
// random per map. Keys and values are UTF-8.
using TextMap = std::unordered_map<std::string, std::string, SeededTextHash, std::equal_to<>>;

struct ImageMetadata {
  // Keywords in their significant order (XMP list read, or caller's list).
  std::vector<std::string> keywords;
  // Exif tag names to value texts, plus "ImageWidth" / "ImageHeight".
  TextMap exif;
  // IPTC-style fields (Title, Keywords, Headline, Description, ...); held in
  // memory and in the XMP packet only.
  TextMap iptc;
  // XMP properties under the XMP reader's key names.
  TextMap xmp;
};

// Looks a key up; nullptr when absent. The pointer lives as long as the entry.
const std::string* find_text(const TextMap& map, std::string_view key);

}  // namespace velunari
