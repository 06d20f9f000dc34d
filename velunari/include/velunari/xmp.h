// XMP packets: the reader that finds the library's properties by text search,
// and the writer that serialises a record into one packet.
//
// The reader parses no XML: it searches fixed tags and attribute prefixes
// (the prefixes are matched literally). The writer concatenates fixed pieces
// and escapes every value, so no value can make a packet malformed; the old
// packet's other properties are found with an XML parser and carried over.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <utility>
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
// `carried` (an rdf:Description of old properties, from
// carried_xmp_description) goes behind the packet's own Description.
std::string build_xmp_packet(const ImageMetadata& record, std::string_view carried = {});

// The properties build_xmp_packet writes for `record`, as (namespace, local
// name) pairs: the creator tool, dc:subject when there are keywords, and the
// targets of the iptc and xmp entries it knows.
std::set<std::pair<std::string, std::string>> xmp_written_properties(const ImageMetadata& record);

// The top-level properties of `old_packet` (elements and attributes of each
// rdf:Description under rdf:RDF) whose names are not in `written`, as one
// rdf:Description: elements copied byte for byte, attributes with their
// decoded values escaped again, each with the namespace declarations it
// needs. Empty when nothing is carried, or when `old_packet` is not
// well-formed XML (or has a document type). Parsed with expat.
std::string carried_xmp_description(std::string_view old_packet,
                                    const std::set<std::pair<std::string, std::string>>& written);

}  // namespace velunari
