// The XMP of a JPEG file that outgrows one segment: the standard packet keeps
// the record's own properties and as many carried ones as fit; the rest go
// into an Extended XMP that the standard packet names by its digest.
#include <openssl/evp.h>

#include <algorithm>
#include <numeric>
#include <string>
#include <vector>

#include "velunari/jpeg.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

using Name = std::pair<std::string, std::string>;

constexpr std::string_view kHasExtendedXmp = "HasExtendedXMP";

// The prefix for xmpNote: the old packets' own, else the usual one (made
// unique among the bindings in use).
std::string note_prefix(std::map<std::string, std::string>& bindings) {
  for (const auto& [prefix, ns] : bindings) {
    if (ns == kXmpNoteNamespace) return prefix;
  }
  std::string prefix = "xmpNote";
  for (int n = 2; bindings.contains(prefix); ++n) prefix = "xmpNote" + std::to_string(n);
  bindings.emplace(prefix, kXmpNoteNamespace);
  return prefix;
}

// Whether the library's reader finds one of its properties in `property`
// (it matches element names and attribute prefixes literally).
bool read_by_library(const CarriedProperty& property) {
  const XmpContent content = parse_xmp(property.text);
  return !content.properties.empty() || !content.keywords.empty();
}

}  // namespace

std::string extended_xmp_guid(std::string_view extension) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(extension.data(), extension.size(), digest, &size, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

MetaResult<JpegXmp> build_jpeg_xmp(const ImageMetadata& record, const CarriedXmp& carried,
                                   std::size_t limit) {
  const auto& properties = carried.properties;
  JpegXmp out;
  if (std::ranges::none_of(properties, &CarriedProperty::extension)) {
    out.standard = build_xmp_packet(record, carried);
    if (out.standard.size() <= limit) return out;
  }

  CarriedXmp standard = carried;
  const std::string prefix = note_prefix(standard.bindings);
  const Name note{std::string(kXmpNoteNamespace), std::string(kHasExtendedXmp)};
  auto note_property = [&](const std::string& guid) {
    CarriedProperty property;
    property.name = note;
    property.text = '<' + prefix + ':' + std::string(kHasExtendedXmp) + '>' + guid + "</" + prefix + ':' +
                    std::string(kHasExtendedXmp) + '>';
    property.value = guid;
    property.namespaces = {std::string(kXmpNoteNamespace)};
    return property;
  };

  // Where each property goes: an old link to an old extension is replaced,
  // what an old extension held goes into the new one.
  std::vector<bool> in_standard(properties.size()), skipped(properties.size());
  std::vector<std::size_t> movable;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    skipped[i] = properties[i].name == note;
    in_standard[i] = !skipped[i] && !properties[i].extension;
    if (in_standard[i]) movable.push_back(i);
  }
  // Largest first; what the library's reader reads last.
  std::vector<bool> read(properties.size());
  for (std::size_t i : movable) read[i] = read_by_library(properties[i]);
  std::ranges::stable_sort(movable, [&](std::size_t a, std::size_t b) {
    if (read[a] != read[b]) return !read[a];
    return properties[a].text.size() > properties[b].text.size();
  });

  auto standard_packet = [&](const std::string& guid) {
    const CarriedProperty link = note_property(guid);
    std::vector<const CarriedProperty*> kept;
    for (std::size_t i = 0; i < properties.size(); ++i) {
      if (in_standard[i]) kept.push_back(&properties[i]);
    }
    kept.push_back(&link);
    standard.description = carried_description(standard, kept);
    return build_xmp_packet(record, standard);
  };
  // A GUID has a fixed length: the fit is decided before the digest is known.
  const std::string placeholder(32, '0');
  std::size_t next = 0;
  for (std::string packet = standard_packet(placeholder); packet.size() > limit;
       packet = standard_packet(placeholder)) {
    if (next == movable.size()) {
      return MetaError::with_text(MetaErrorKind::TooLarge, "XMP packet too large for a JPEG segment");
    }
    // Moving a property frees at least its own text.
    const std::size_t over = packet.size() - limit;
    for (std::size_t freed = 0; next < movable.size() && freed < over; ++next) {
      in_standard[movable[next]] = false;
      freed += properties[movable[next]].text.size();
    }
  }

  std::vector<const CarriedProperty*> moved;
  for (std::size_t i = 0; i < properties.size(); ++i) {
    if (!in_standard[i] && !skipped[i]) moved.push_back(&properties[i]);
  }
  out.extension =
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
      "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">" +
      carried_description(standard, moved) + "</rdf:RDF></x:xmpmeta>";
  out.guid = extended_xmp_guid(out.extension);
  out.standard = standard_packet(out.guid);
  return out;
}

}  // namespace velunari
