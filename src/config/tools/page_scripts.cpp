/*
 * Scans HTML for script that a content security policy must list by hash or would block.
 * inline_scripts collects the text of script elements without a src, and blocked_inline_code
 * reports event-handler attributes and javascript: URLs. Both normalize line ends first and then
 * run the same walk, whose callback receives each start tag, its offset and any raw text.
 * csp_hash_source turns bytes into a quoted SHA-256 source and hashes them exactly as given.
 */
#include "config/tools/page_scripts.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <functional>

namespace {

char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

// The prefix must be lower case, because only the text is lowered. A position past the end counts
// as no text left, so the subtraction cannot wrap.
bool starts_with_nocase(std::string_view text, std::size_t at, std::string_view prefix) {
  if (text.size() - std::min(at, text.size()) < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Turns both CRLF and a lone CR into LF, as an HTML parser does before a browser hashes an inline
// script; otherwise the hashes of a file with CRLF line ends would not match.
std::string normalize_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Attribute {
  std::string name;   // lower case
  std::string value;
};

struct Tag {
  std::string name;  // lower case
  std::vector<Attribute> attributes;
  std::size_t end = 0;  // just after '>'
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads the start tag at html[at] == '<' (followed by a letter).
Tag read_start_tag(std::string_view html, std::size_t at) {
  Tag tag;
  std::size_t i = at + 1;
  while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '/') tag.name += lower(html[i++]);
  while (i < html.size() && html[i] != '>') {
    if (is_space(html[i]) || html[i] == '/') {
      ++i;
      continue;
    }
    // An attribute without "=", such as async, keeps an empty value. A stray "=" gives an empty
    // name; its value is still consumed, so the loop moves on, but the attribute is dropped.
    Attribute attribute;
    while (i < html.size() && !is_space(html[i]) && html[i] != '>' && html[i] != '=' && html[i] != '/') {
      attribute.name += lower(html[i++]);
    }
    while (i < html.size() && is_space(html[i])) ++i;
    if (i < html.size() && html[i] == '=') {
      ++i;
      while (i < html.size() && is_space(html[i])) ++i;
      if (i < html.size() && (html[i] == '"' || html[i] == '\'')) {
        char quote = html[i++];
        // A quoted value may contain ">" and "/". Without a closing quote it runs to the end of
        // the document.
        std::size_t close = std::min(html.find(quote, i), html.size());
        attribute.value = std::string(html.substr(i, close - i));
        i = close + 1;
      } else {
        while (i < html.size() && !is_space(html[i]) && html[i] != '>') attribute.value += html[i++];
      }
    }
    if (!attribute.name.empty()) tag.attributes.push_back(std::move(attribute));
  }
  // i can lie past the end after an unclosed quote, so the result is limited to the document's
  // size.
  tag.end = std::min(i + 1, html.size());
  return tag;
}

// Walks the document's start tags, calling `visit` with each and, for raw
// text elements (script, style), the text up to the closing tag.
void walk(std::string_view html, const std::function<void(const Tag&, std::size_t at, std::string_view text)>& visit) {
  std::size_t i = 0;
  while (i < html.size()) {
    if (html.compare(i, 4, "<!--") == 0) {
      // Tags inside a comment are not visited, and an unclosed comment swallows the rest of the
      // document.
      std::size_t close = html.find("-->", i + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (html[i] == '<' && i + 1 < html.size() && std::isalpha(static_cast<unsigned char>(html[i + 1]))) {
      Tag tag = read_start_tag(html, i);
      std::string_view text;
      std::size_t next = tag.end;
      // The content of these elements is not markup, so a "<b>" in a script string must not be
      // taken for a tag. Without a closing tag the text runs to the end.
      if (tag.name == "script" || tag.name == "style") {
        std::string closing = "</" + tag.name;
        std::size_t close = tag.end;
        while (close < html.size() && !starts_with_nocase(html, close, closing)) ++close;
        text = html.substr(tag.end, close - tag.end);
        next = close;
      }
      visit(tag, i, text);
      i = next;
      continue;
    }
    ++i;
  }
}

std::size_t line_of(std::string_view html, std::size_t at) {
  // Lines count from 1. Only LF is counted, which is why the callers normalize line ends first.
  return 1 + static_cast<std::size_t>(std::count(html.begin(), html.begin() + static_cast<long>(at), '\n'));
}

}  // namespace

std::string normalize_crlf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Only a CR directly before LF is dropped; a lone CR stays, unlike in normalize_line_ends.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

std::string csp_hash_source(std::string_view text) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  // Base64 turns the 32 digest bytes into 4 * 11 = 44 characters, and EVP_EncodeBlock adds a NUL,
  // hence 45 bytes. The returned length leaves the NUL out.
  std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> base64{};
  int length = EVP_EncodeBlock(base64.data(), digest.data(), SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<const char*>(base64.data()), static_cast<std::size_t>(length)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html_text) {
  std::string html = normalize_line_ends(html_text);
  std::vector<std::string> scripts;
  walk(html, [&](const Tag& tag, std::size_t, std::string_view text) {
    if (tag.name != "script" || text.empty()) return;
    // The mere presence of src counts, even with an empty value, since browsers then ignore the
    // element's inline text.
    bool external = std::any_of(tag.attributes.begin(), tag.attributes.end(),
                                [](const Attribute& a) { return a.name == "src"; });
    if (!external) scripts.emplace_back(text);
  });
  return scripts;
}

std::vector<std::string> blocked_inline_code(std::string_view html_text) {
  static constexpr std::array<std::string_view, 8> kUrlAttributes{
      "href", "src", "action", "formaction", "xlink:href", "data", "poster", "background"};
  std::string html = normalize_line_ends(html_text);
  std::vector<std::string> problems;
  walk(html, [&](const Tag& tag, std::size_t at, std::string_view) {
    for (const auto& attribute : tag.attributes) {
      std::string where = std::to_string(line_of(html, at)) + ": <" + tag.name + "> ";
      // The length test leaves out an attribute named just "on".
      if (attribute.name.size() > 2 && attribute.name.starts_with("on")) {
        problems.push_back(where + "has the inline event handler " + attribute.name + "=");
        continue;
      }
      if (std::find(kUrlAttributes.begin(), kUrlAttributes.end(), attribute.name) == kUrlAttributes.end()) continue;
      // URL parsers drop leading blanks and controls, and tabs and line feeds anywhere.
      std::string url;
      for (char c : attribute.value) {
        // Dropping these characters and lowering the rest makes a value such as "Java", a line
        // feed and "Script:" compare equal to "javascript:".
        if (c == '\t' || c == '\n' || c == '\r') continue;
        if (url.empty() && static_cast<unsigned char>(c) <= 0x20) continue;
        url += lower(c);
      }
      if (url.starts_with("javascript:")) {
        problems.push_back(where + "has a javascript: URL in " + attribute.name + "=");
      }
    }
  });
  return problems;
}
