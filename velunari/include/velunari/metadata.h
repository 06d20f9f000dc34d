// ImageMetadata: the record that moves between image files and the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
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

// A map's value: an immutable UTF-8 text whose copies share one buffer, so
// that a long value set under several keys, or carried from one map into
// another, is held in memory once. It reads as a const std::string.
class TextValue {
 public:
  TextValue() = default;
  TextValue(std::string text);
  TextValue(const char* text) : TextValue(std::string(text)) {}
  TextValue(std::string_view text) : TextValue(std::string(text)) {}

  const std::string& str() const { return text_ ? *text_ : empty_text(); }
  operator const std::string&() const { return str(); }
  operator std::string_view() const { return str(); }

  bool empty() const { return str().empty(); }
  std::size_t size() const { return str().size(); }
  const char* data() const { return str().data(); }
  const char* c_str() const { return str().c_str(); }
  std::string::const_iterator begin() const { return str().begin(); }
  std::string::const_iterator end() const { return str().end(); }
  char front() const { return str().front(); }
  char back() const { return str().back(); }
  char operator[](std::size_t at) const { return str()[at]; }
  std::size_t find(std::string_view part, std::size_t from = 0) const { return str().find(part, from); }
  std::size_t find(char c, std::size_t from = 0) const { return str().find(c, from); }
  bool starts_with(std::string_view part) const { return str().starts_with(part); }

  friend bool operator==(const TextValue& a, const TextValue& b) { return a.str() == b.str(); }
  friend bool operator==(const TextValue& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const TextValue& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const TextValue& a, const char* b) { return a.str() == b; }
  friend std::ostream& operator<<(std::ostream& out, const TextValue& text);

 private:
  static const std::string& empty_text();
  std::shared_ptr<const std::string> text_;
};

// Text keys to text values, at most one value per key, iteration order
// random per map. Keys and values are UTF-8.
using TextMap = std::unordered_map<std::string, TextValue, SeededTextHash, std::equal_to<>>;

struct ImageMetadata {
  // Keywords in their significant order (XMP list read, or caller's list).
  std::vector<std::string> keywords;
  // Exif tag names to value texts, plus "ImageWidth" / "ImageHeight".
  TextMap exif;
  // IPTC-style fields (Title, Keywords, Headline, Description, ...); held in
  // memory and in the XMP packet (a JPEG write also sets an old IPTC-IIM
  // block to them, see iptc_iim.h; none is read).
  TextMap iptc;
  // XMP properties under the XMP reader's key names.
  TextMap xmp;
};

// Looks a key up; nullptr when absent. The pointer lives as long as the entry.
const std::string* find_text(const TextMap& map, std::string_view key);

}  // namespace velunari
