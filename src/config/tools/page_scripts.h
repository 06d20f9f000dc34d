// What the generator reads out of the page's files for the security policy.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Every carriage-return and line-feed pair replaced by one line feed.
std::string normalize_crlf(std::string_view text);

// "'sha256-<standard Base64 of SHA-256(text)>'": a CSP hash source.
std::string csp_hash_source(std::string_view text);

// The text of each non-empty inline script element (no src attribute), in
// document order, with line ends as the browser's parser reads them (CRLF and
// a lone CR become LF). Scripts inside comments are not scripts.
std::vector<std::string> inline_scripts(std::string_view html);

// One "LINE: description" per inline event-handler attribute or
// "javascript:" URL: code that a hash-based script-src never runs.
std::vector<std::string> blocked_inline_code(std::string_view html);
