// XMP packets: the reader that finds the library's properties by text search,
// and the writer that serialises a record into one packet.
//
// The reader parses no XML: it searches fixed tags and attribute prefixes
// (the prefixes are matched literally). The writer concatenates fixed pieces
// and escapes every value, so no value can make a packet malformed; the old
// packet's other properties are found with an XML parser and carried over.
#pragma once

#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velunari/error.h"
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
// escape_xml for a value read from an old packet and written out again: a
// parser hands over a tab, line feed or carriage return that stood as a
// character reference, and written raw it would not read back (an attribute
// value turns each into a blank, element content a carriage return into a
// line feed). In `attribute` form all three become references, in element
// content the carriage return.
std::string escape_xml_carried(std::string_view text, bool attribute);

// One top-level property an old packet carries over.
struct CarriedProperty {
  // (namespace, local name).
  std::pair<std::string, std::string> name;
  // As written out: the whole element, or ` prefix:name="value"` for one
  // written as an attribute of its Description.
  std::string text;
  // Its character data as read (entities decoded): the value of a simple
  // property.
  std::string value;
  // The namespaces `text` uses, to be declared on its Description.
  std::set<std::string> namespaces;
  bool attribute = false;
  // Read from an old Extended XMP rather than a standard packet.
  bool extension = false;
};

// What a new packet takes over from an old one (carry_xmp).
struct CarriedXmp {
  // One rdf:Description of every carried property, or empty.
  std::string description;
  // The carried properties in the order they were met.
  std::vector<CarriedProperty> properties;
  // The old Descriptions' rdf:about (or unprefixed about), for the new
  // packet's.
  std::string about;
  // The properties in `description`, as (namespace, local name).
  std::set<std::pair<std::string, std::string>> names;
  // For each language alternative the new packet writes: the old items in
  // languages other than x-default, to stand behind the new x-default item.
  std::map<std::pair<std::string, std::string>, std::string> other_languages;
  // Declarations (" xmlns:p=...") of the namespaces those items use beyond
  // the new packet's own.
  std::string declarations;
  // Every prefix the carried text may use, and its namespace.
  std::map<std::string, std::string> bindings;
};

// An old packet to carry from: a standard one, or the text of an old
// Extended XMP.
struct OldXmpPacket {
  std::string_view text;
  bool extension = false;
};

// The prefixes and namespaces the packet's own Description binds.
std::span<const std::pair<std::string_view, std::string_view>> xmp_packet_namespaces();

// The packet for `record`: keywords as dc:subject, chosen iptc and xmp
// entries as Dublin Core, XMP basic, Photoshop and TIFF properties, and the
// creator tool "velunari". One line, no padding. Each property appears at
// most once; the first source wins (keyword list, then iptc, then xmp).
// `carried` (an rdf:Description of old properties, from
// carried_xmp_description) goes behind the packet's own Description.
std::string build_xmp_packet(const ImageMetadata& record, std::string_view carried = {});
// The same with what `carried` took over: its Description, its rdf:about, the
// other languages of the alternatives written, and none of the properties
// it holds (the old value stands, in its old form).
std::string build_xmp_packet(const ImageMetadata& record, const CarriedXmp& carried);

// The properties build_xmp_packet writes for `record`, as (namespace, local
// name) pairs: the creator tool, dc:subject when there are keywords, and the
// targets of the iptc and xmp entries it knows.
std::set<std::pair<std::string, std::string>> xmp_written_properties(const ImageMetadata& record);

// The top-level properties of the old packets (elements and attributes of
// each rdf:Description under rdf:RDF, the first of each name over all
// packets in the order given) whose names are not in `written`, and for the
// names in `alternatives` (written language alternatives) their items in
// other languages. Values are written out again from the parse: UTF-8
// whatever the packet's encoding (UTF-16 included), text and attributes
// escaped, each namespace under the new packet's prefix when it binds it,
// else under its old prefix or a fresh one where that is taken. Only the
// meta element (or rdf:RDF) is parsed, so a damaged packet wrapper does not
// count. A packet that is not well-formed is read as far as a tolerant
// reading recovers: an element that does not parse is skipped (as far as its
// end tag) and the reading goes on; a packet cut short keeps what was
// complete. A packet with a document type carries nothing. Parsed with
// expat.
CarriedXmp carry_xmp(std::span<const OldXmpPacket> packets,
                     const std::set<std::pair<std::string, std::string>>& written,
                     const std::set<std::pair<std::string, std::string>>& alternatives);
// The same for one standard packet.
CarriedXmp carry_xmp(std::string_view old_packet,
                     const std::set<std::pair<std::string, std::string>>& written,
                     const std::set<std::pair<std::string, std::string>>& alternatives);
// One rdf:Description of `properties` (of `carried`) with the declarations
// they need and `carried`'s about; empty when there are none.
std::string carried_description(const CarriedXmp& carried,
                                std::span<const CarriedProperty* const> properties);
// The declarations (" xmlns:p=...") of `namespaces` under their prefixes in
// `bindings` (prefix to namespace), in prefix order.
std::string xmp_declarations(const std::map<std::string, std::string>& bindings,
                             const std::set<std::string>& namespaces);
// carry_xmp's Description alone, without alternatives.
std::string carried_xmp_description(std::string_view old_packet,
                                    const std::set<std::pair<std::string, std::string>>& written);

// The namespace of xmpNote:HasExtendedXMP.
inline constexpr std::string_view kXmpNoteNamespace = "http://ns.adobe.com/xmp/note/";

// The XMP of a JPEG file: the standard packet and, where that would not fit
// one segment, an Extended XMP that holds what it cannot.
struct JpegXmp {
  std::string standard;
  // Empty, or an XMP serialisation without a packet wrapper.
  std::string extension;
  // The MD5 digest of `extension`, 32 upper-case hexadecimal digits, which
  // the standard packet's xmpNote:HasExtendedXMP holds.
  std::string guid;
};

// The packet of build_xmp_packet(record, carried) when it is at most `limit`
// bytes and `carried` holds nothing of an old Extended XMP. Otherwise the
// carried properties that came from an old Extended XMP go into the new one,
// and then the largest of the others until the standard packet fits (those
// the library's reader reads last of all, so that the read stays the same
// wherever it can); `carried`'s old xmpNote:HasExtendedXMP gives way to the
// new one. InvalidJpeg when the packet's own properties alone do not fit.
MetaResult<JpegXmp> build_jpeg_xmp(const ImageMetadata& record, const CarriedXmp& carried, std::size_t limit);

// The GUID of an Extended XMP: the MD5 digest of its bytes in upper-case
// hexadecimal.
std::string extended_xmp_guid(std::string_view extension);

// The language alternatives among `written` (dc:title, dc:description,
// dc:rights).
std::set<std::pair<std::string, std::string>> xmp_written_alternatives(
    const std::set<std::pair<std::string, std::string>>& written);

}  // namespace velunari
