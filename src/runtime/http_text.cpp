/*
 * Turns reply bytes into UTF-8 text: the charset label is read from the Content-Type value, and
 * that label picks the decoder. A UTF-8 label or none goes straight to the lossy UTF-8 pass;
 * another label is tried with iconv first, and the lossy pass takes over when iconv cannot open
 * it.
 */
#include "runtime/http_text.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>

#include "velunari/text.h"

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

bool is_utf8_label(std::string_view charset) {
  return charset.empty() || charset == "utf-8" || charset == "utf8" || charset == "unicode-1-1-utf-8";
}

// Decodes with iconv; false when iconv does not know the charset.
bool decode_with_iconv(std::string_view bytes, const std::string& charset, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  std::string buffer(4096, '\0');
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dest = buffer.data();
    std::size_t dest_left = buffer.size();
    const std::size_t done = iconv(cd, &in, &in_left, &dest, &dest_left);
    out.append(buffer.data(), buffer.size() - dest_left);
    if (done != static_cast<std::size_t>(-1)) continue;
    // The output buffer is full, not the input bad: what it held is already in `out` and iconv has
    // advanced `in`, so the next round resumes there.
    if (errno == E2BIG) continue;
    // An undecodable or truncated sequence: replace one byte and go on.
    out += kReplacement;
    ++in;
    --in_left;
    // Puts the descriptor back in its initial shift state, so a stateful charset carries nothing
    // over from before the bad byte.
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  iconv_close(cd);
  return true;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) { return velunari::utf8_lossy(bytes); }

std::string content_type_charset(std::string_view content_type) {
  std::string lower;
  for (char c : content_type) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t at = 0;
  while ((at = lower.find(';', at)) != std::string::npos) {
    ++at;
    std::size_t start = lower.find_first_not_of(" \t", at);
    if (start == std::string::npos) break;
    // Other parameters are passed over: `text/html; a=b; Charset="X-1"` fails here at `a=b`, then
    // yields `x-1`.
    if (lower.compare(start, 8, "charset=") != 0) continue;
    std::string value = lower.substr(start + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}

std::string decode_body_text(std::string_view bytes, std::string_view content_type) {
  const std::string charset = content_type_charset(content_type);
  if (!is_utf8_label(charset)) {
    std::string out;
    if (decode_with_iconv(bytes, charset, out)) return out;
  }
  return utf8_lossy(bytes);
}
