/*
 * Decodes, checks, trims, splits and changes the case of UTF-8 text, and converts UTF-16BE to it.
 * UTF-8 code points are read through decode_one, so the functions agree on what is malformed and
 * how many bytes it covers. Malformed input raises no error: it turns into U+FFFD in conversions
 * and case mapping, and makes is_valid_utf8 return false. The trimming functions return views into
 * the caller's text, which must outlive them.
 */
#include "velunari/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstring>

namespace velunari {
namespace {


constexpr char32_t kReplacement = 0xFFFD;

// Decodes one UTF-8 sequence at bytes[i]. On success sets cp and returns its
// length; on failure returns the length of the maximal invalid subpart
// (at least 1) and sets cp to U+FFFD.
std::size_t decode_one(const unsigned char* bytes, std::size_t size, std::size_t i, char32_t& cp) {
  const unsigned char b0 = bytes[i];
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t need;
  // The bounds for the first continuation byte. The narrower ones below shut out overlong forms
  // (E0 80, F0 80), surrogates (ED A0) and values above U+10FFFF (F4 90).
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    cp = kReplacement;
    return 1;
  }
  std::size_t n = 1;
  for (std::size_t k = 0; k < need; ++k) {
    if (i + n >= size) {
      cp = kReplacement;
      return n;
    }
    const unsigned char b = bytes[i + n];
    const unsigned char first_lo = k == 0 ? lo : 0x80;
    const unsigned char first_hi = k == 0 ? hi : 0xBF;
    // The offending byte is not counted, so the next call starts with it: E2 82 41 returns 2, and
    // the 41 is then decoded as a letter.
    if (b < first_lo || b > first_hi) {
      cp = kReplacement;
      return n;
    }
    // Each continuation byte adds six bits: E2 82 AC goes from 2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
    ++n;
  }
  return n;
}

// These are the code points with Unicode's White_Space property. U+200B and U+FEFF are not among
// them, so trimming keeps those.
bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp;
    i += decode_one(bytes, text.size(), i, cp);
    out.push_back(cp);
  }
  return out;
}

// Created once on first use and kept for the life of the process. It is null where the platform
// has no C.UTF-8 locale, and the callers then map ASCII letters only.
locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
    return l;
  }();
  return locale;
}

// Length of the run of ASCII bytes at the start of [from, size), eight at a time.
std::size_t ascii_run(const std::uint8_t* bytes, std::size_t from, std::size_t size) {
  std::size_t i = from;
  while (size - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    // A set top bit means that one of the eight bytes is not ASCII; the loop below finds which. It
    // also takes the last bytes when fewer than eight remain.
    if (word & 0x8080808080808080ULL) break;
    i += 8;
  }
  while (i < size && bytes[i] < 0x80) ++i;
  return i - from;
}

}  // namespace

// Does not check `cp`: surrogates and values above U+10FFFF must be kept out by the caller. U+20AC
// becomes E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Copies valid sequences unchanged and puts one U+FFFD in place of each malformed part, so 61 FF
// 62 becomes 61 EF BF BD 62. The result can be longer than the input.
std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (const std::size_t run = ascii_run(bytes.data(), i, bytes.size()); run > 0) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), run);
      i += run;
      if (i == bytes.size()) break;
    }
    char32_t cp;
    const std::size_t n = decode_one(bytes.data(), bytes.size(), i, cp);
    // A genuine U+FFFD in the input is EF BF BD. A failure that starts with EF covers at most two
    // bytes, so the length of three tells the two apart.
    if (cp == kReplacement && !(n == 3 && bytes[i] == 0xEF)) {
      append_utf8(out, kReplacement);
    } else {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), n);
    }
    i += n;
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  return utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

bool is_valid_utf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    i += ascii_run(bytes, i, text.size());
    if (i == text.size()) break;
    char32_t cp;
    const std::size_t n = decode_one(bytes, text.size(), i, cp);
    if (cp == kReplacement && !(n == 3 && bytes[i] == 0xEF)) return false;
    i += n;
  }
  return true;
}

// An odd last byte is dropped. A surrogate pair is joined into one code point: D83D DE00 gives
// 0x10000 + 0xF400 + 0x200 = 0x1F600.
std::string utf16be_lossy(std::span<const std::uint8_t> bytes) {
  std::string out;
  const std::size_t units = bytes.size() / 2;
  auto unit = [&](std::size_t k) { return static_cast<char16_t>((bytes[2 * k] << 8) | bytes[2 * k + 1]); };
  for (std::size_t k = 0; k < units; ++k) {
    const char16_t u = unit(k);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (k + 1 < units) {
        const char16_t v = unit(k + 1);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          append_utf8(out, 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) + (v - 0xDC00));
          ++k;
          continue;
        }
      }
      // Only the unpaired high surrogate is replaced; the unit behind it is decoded on its own in
      // the next round.
      append_utf8(out, kReplacement);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      append_utf8(out, kReplacement);
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

// Malformed bytes decode to U+FFFD, which is not white space, so trimming stops at them from
// either side.
std::string_view trim_white_space(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    const std::size_t n = decode_one(bytes, text.size(), begin, cp);
    if (!is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (bytes[start] & 0xC0) == 0x80 && end - start < 4) --start;
    char32_t cp;
    const std::size_t n = decode_one(bytes, text.size(), start, cp);
    // The sequence must end exactly at `end`; otherwise the last bytes are not one whole code
    // point and are kept. For a text ending in E3 80 80, `start` steps back to E3 and all three
    // bytes are trimmed.
    if (start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view trim_trailing_nuls(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0 && text[end - 1] == '\0') --end;
  return text.substr(0, end);
}

// Order and duplicates are kept and blank pieces dropped: " a, ,b," gives a and b.
std::vector<std::string> split_keyword_list(std::string_view text) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  while (true) {
    const std::size_t comma = text.find(',', begin);
    const std::string_view piece = trim_white_space(
        text.substr(begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    begin = comma + 1;
  }
  return out;
}

// Maps each code point by itself, whatever its neighbours. U+0130 is handled apart because its
// lower case is two characters and towlower_l returns one.
std::string unicode_lower(std::string_view text) {
  std::string out;
  const locale_t locale = utf8_locale();
  for (char32_t cp : code_points(text)) {
    if (cp == 0x130) {  // capital I with dot above: i + combining dot above
      append_utf8(out, 'i');
      append_utf8(out, 0x307);
      continue;
    }
    append_utf8(out, locale ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), locale))
                            : (cp >= 'A' && cp <= 'Z' ? cp + 32 : cp));
  }
  return out;
}

std::string unicode_upper(std::string_view text) {
  // Characters whose upper case is longer than one character.
  struct Special {
    char32_t cp;
    const char* upper;
  };
  // The values are UTF-8 bytes: U+0149 becomes U+02BC (CA BC) followed by N.
  static constexpr Special kSpecial[] = {
      {0xDF, "SS"},
      {0x149, "\xCA\xBCN"},
      {0x1F0, "J\xCC\x8C"},
      {0xFB00, "FF"},
      {0xFB01, "FI"},
      {0xFB02, "FL"},
      {0xFB03, "FFI"},
      {0xFB04, "FFL"},
      {0xFB05, "ST"},
      {0xFB06, "ST"},
      {0x587, "\xD4\xB5\xD5\x92"},
  };
  std::string out;
  const locale_t locale = utf8_locale();
  for (char32_t cp : code_points(text)) {
    bool special = false;
    // The table goes first because towupper_l can return only a single character; U+00DF, for
    // example, has to become SS.
    for (const Special& s : kSpecial) {
      if (s.cp == cp) {
        out += s.upper;
        special = true;
        break;
      }
    }
    if (special) continue;
    append_utf8(out, locale ? static_cast<char32_t>(towupper_l(static_cast<wint_t>(cp), locale))
                            : (cp >= 'a' && cp <= 'z' ? cp - 32 : cp));
  }
  return out;
}

}  // namespace velunari
