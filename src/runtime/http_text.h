// Turning reply bodies into text.
#pragma once

#include <string>
#include <string_view>

// `bytes` with every byte sequence that is not valid UTF-8 replaced by U+FFFD
// (one replacement per maximal invalid prefix, as browsers do).
std::string utf8_lossy(std::string_view bytes);

// The charset parameter of a Content-Type value, lower-cased and unquoted;
// empty when there is none.
std::string content_type_charset(std::string_view content_type);

// A body as UTF-8 text: decoded from the charset that `content_type` names,
// UTF-8 when it names none or one that cannot be decoded here. Undecodable
// bytes become U+FFFD.
std::string decode_body_text(std::string_view bytes, std::string_view content_type);
