// XMP packets: the reader that finds the library's properties by text search,
// and the writer that serialises a record into one packet.
//
// Neither parses XML. The reader searches fixed tags and attribute prefixes
// (the prefixes are matched literally); the writer concatenates fixed pieces
// and escapes every value, so no value can make a packet malformed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velunari/metadata.h"

namespace velunari {

// What a packet yields: dc:subject's keywords in document order (duplicates
// kept) and the properties under the library's key names (CreateDate, Title,
// Headline, Caption-Abstract, Creator, ...). Every value is trimmed (element
// values only), never empty, and has the five predefined entities decoded.
struct XmpContent {
  std::vector<std::string> keywords;
  TextMap properties;
};

// Reads `packet` (bytes; invalid UTF-8 becomes U+FFFD first). Never fails:
// anything it cannot find is simply absent.
XmpContent parse_xmp(std::string_view packet);

// Replaces & < > " ' by their entities and drops the characters XML 1.0
// forbids (U+0000-0008, U+000B, U+000C, U+000E-001F, U+FFFE, U+FFFF).
// Every other character is copied unchanged.
std::string escape_xml(std::string_view text);

// The packet for `record`: keywords as dc:subject, chosen iptc and xmp
// entries as Dublin Core, XMP basic, Photoshop and TIFF properties, and the
// creator tool "velunari". One line, no padding. Each property appears at
// most once; the first source wins (keyword list, then iptc, then xmp).
std::string build_xmp_packet(const ImageMetadata& record);

}  // namespace velunari
