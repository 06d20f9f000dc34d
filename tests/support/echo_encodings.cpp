/*
 * Turns raw bytes into base64 or percent-encoded text, working from its arguments alone and
 * keeping no state between calls.
 */
#include "echo_encodings.h"

#include <cctype>

std::string base64_of(const std::string& bytes, bool url) {
  const char* alphabet = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (unsigned char c : bytes) {
    buffer = (buffer << 8) | c;
    bits += 8;
    while (bits >= 6) out += alphabet[(buffer >> (bits -= 6)) & 63];
  }
  // Two or four left-over bits are filled up with zero bits on the right: "M" (0x4D) gives index
  // 19, then 1 << 4 = 16, hence "TQ", which the next line pads to "TQ==". Empty input gives an
  // empty string.
  if (bits > 0) out += alphabet[(buffer << (6 - bits)) & 63];
  while (out.size() % 4 != 0) out += '=';
  return out;
}

std::string percent_encoded(const std::string& bytes, bool lower, bool plus_for_blank) {
  std::string out;
  const char* digits = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  for (unsigned char c : bytes) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ' && plus_for_blank) {
      out += '+';
    } else {
      out += '%';
      out += digits[c >> 4];
      out += digits[c & 15];
    }
  }
  return out;
}
