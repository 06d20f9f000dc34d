// carried_xmp_description: the properties of an old packet that a new packet
// does not write, found with a real XML parser (expat) and copied verbatim.
#include <expat.h>

#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "velunari/xmp.h"

namespace velunari {
namespace {

constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
// XMP packets nest a handful of levels; anything deeper is not XMP.
constexpr std::size_t kMaxDepth = 64;

std::string_view prefix_of(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string_view local_of(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The namespace declarations of one open element (usually none).
using Scope = std::vector<std::pair<std::string, std::string>>;  // prefix to namespace, "" the default

// What an open element is, as far as the walk cares.
enum class Kind : std::uint8_t { Other, Rdf, Description };

struct FoundElement {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::map<std::string, std::string> namespaces;  // prefix to namespace, as in scope outside it
  bool usable = true;
};

struct FoundAttribute {
  std::string qname;
  std::string ns;
  std::string value;  // decoded
};

struct Walk {
  XML_Parser parser = nullptr;
  const std::set<std::pair<std::string, std::string>>* written = nullptr;
  std::vector<Scope> scopes;
  std::vector<Kind> kinds;  // of the open elements
  // Depth (index in kinds) of the rdf:Description whose children we collect.
  std::optional<std::size_t> description_depth;
  std::optional<FoundElement> open_property;
  std::size_t property_start_count = 0;
  std::vector<FoundElement> elements;
  std::vector<FoundAttribute> attributes;
  bool failed = false;

  // The namespace bound to `prefix` in scope, or nothing.
  const std::string* resolve(std::string_view prefix, std::size_t up_to) const {
    static const std::string xml = "http://www.w3.org/XML/1998/namespace";
    if (prefix == "xml") return &xml;
    for (std::size_t i = up_to; i-- > 0;) {
      for (const auto& [bound, ns] : scopes[i]) {
        if (bound == prefix) return &ns;
      }
    }
    return nullptr;
  }
  const std::string* resolve(std::string_view prefix) const { return resolve(prefix, scopes.size()); }

  void stop() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }

  // Notes the binding of `qname`'s prefix (as outside the property) for the
  // property being copied; an unprefixed element name needs the default
  // namespace, an unprefixed attribute none. A prefix bound only inside the
  // property is declared by a declaration copied with it.
  void need_prefix(std::string_view qname, bool element) {
    const std::string_view prefix = prefix_of(qname);
    if ((prefix.empty() && !element) || prefix == "xml" || prefix == "xmlns" || qname == "xmlns") return;
    if (const std::string* ns = resolve(prefix, *description_depth + 1)) {
      open_property->namespaces.emplace(std::string(prefix), *ns);
    }
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  Walk& walk = *static_cast<Walk*>(data);
  if (walk.kinds.size() >= kMaxDepth) return walk.stop();
  Scope scope;
  for (const XML_Char** a = attributes; *a; a += 2) {
    const std::string_view attribute = a[0];
    if (attribute == "xmlns") scope.emplace_back("", a[1]);
    if (attribute.starts_with("xmlns:")) scope.emplace_back(attribute.substr(6), a[1]);
  }
  walk.scopes.push_back(std::move(scope));
  const std::string_view qname = name;
  const std::size_t depth = walk.kinds.size();

  if (walk.open_property) {
    walk.kinds.push_back(Kind::Other);
    walk.need_prefix(qname, true);
    for (const XML_Char** a = attributes; *a; a += 2) walk.need_prefix(a[0], false);
    return;
  }
  const std::string* ns = walk.resolve(prefix_of(qname));
  const std::string_view local = local_of(qname);
  const bool in_rdf = ns && *ns == kRdfNamespace;
  Kind kind = Kind::Other;
  if (in_rdf && local == "RDF") kind = Kind::Rdf;
  if (in_rdf && local == "Description" && depth >= 1 && walk.kinds[depth - 1] == Kind::Rdf)
    kind = Kind::Description;
  walk.kinds.push_back(kind);

  if (walk.description_depth && depth == *walk.description_depth + 1) {
    // A property element of the Description.
    if (walk.written->contains({ns ? *ns : std::string(), std::string(local)})) return;
    walk.open_property.emplace();
    walk.open_property->begin = static_cast<std::size_t>(XML_GetCurrentByteIndex(walk.parser));
    walk.property_start_count = static_cast<std::size_t>(XML_GetCurrentByteCount(walk.parser));
    walk.need_prefix(qname, true);
    for (const XML_Char** a = attributes; *a; a += 2) walk.need_prefix(a[0], false);
    return;
  }
  if (!walk.description_depth && kind == Kind::Description) {
    walk.description_depth = depth;
    // Properties written as attributes of the Description.
    for (const XML_Char** a = attributes; *a; a += 2) {
      const std::string_view attribute = a[0];
      if (attribute == "xmlns" || attribute.starts_with("xmlns:")) continue;
      const std::string_view prefix = prefix_of(attribute);
      if (prefix.empty() || prefix == "xml") continue;
      const std::string* attribute_ns = walk.resolve(prefix);
      if (!attribute_ns || *attribute_ns == kRdfNamespace) continue;
      if (walk.written->contains({*attribute_ns, std::string(local_of(attribute))})) continue;
      walk.attributes.push_back({std::string(attribute), *attribute_ns, a[1]});
    }
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  Walk& walk = *static_cast<Walk*>(data);
  const std::size_t depth = walk.kinds.size() - 1;
  if (walk.open_property && walk.description_depth && depth == *walk.description_depth + 1) {
    const auto count = static_cast<std::size_t>(XML_GetCurrentByteCount(walk.parser));
    // An empty-element tag ends where it starts; its end event has no bytes.
    walk.open_property->end = count == 0
                                  ? walk.open_property->begin + walk.property_start_count
                                  : static_cast<std::size_t>(XML_GetCurrentByteIndex(walk.parser)) + count;
    walk.elements.push_back(std::move(*walk.open_property));
    walk.open_property.reset();
  }
  if (walk.description_depth && depth == *walk.description_depth) walk.description_depth.reset();
  walk.kinds.pop_back();
  walk.scopes.pop_back();
}

// XMP has no document type; refusing one keeps entity expansion out.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Walk*>(data)->stop();
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Walk*>(data)->stop();
}

}  // namespace

std::string carried_xmp_description(std::string_view old_packet,
                                    const std::set<std::pair<std::string, std::string>>& written) {
  // Writers pad packets with kilobytes of white space behind the wrapper;
  // the parser need not walk it.
  if (const std::size_t end = old_packet.rfind("</x:xmpmeta>"); end != std::string_view::npos) {
    old_packet = old_packet.substr(0, end + std::string_view("</x:xmpmeta>").size());
  }
  if (old_packet.empty() || old_packet.size() > static_cast<std::size_t>(INT_MAX)) return {};
  Walk walk;
  walk.written = &written;
  walk.parser = XML_ParserCreate("UTF-8");
  if (!walk.parser) return {};
  // One random salt per process: the parser would otherwise ask the kernel
  // for entropy on every packet.
  static const unsigned long salt = [] {
    unsigned long value = reinterpret_cast<std::uintptr_t>(&value);  // if no device answers
    try {
      std::random_device device;
      for (int i = 0; i < 2; ++i) value = (value << 32) ^ device();
    } catch (...) {
    }
    return value;
  }();
  XML_SetHashSalt(walk.parser, salt);
  XML_SetUserData(walk.parser, &walk);
  XML_SetElementHandler(walk.parser, on_start, on_end);
  XML_SetStartDoctypeDeclHandler(walk.parser, on_doctype);
  XML_SetEntityDeclHandler(walk.parser, on_entity);
  const XML_Status status =
      XML_Parse(walk.parser, old_packet.data(), static_cast<int>(old_packet.size()), XML_TRUE);
  XML_ParserFree(walk.parser);
  if (status != XML_STATUS_OK || walk.failed) return {};

  // One Description for everything carried; a prefix can be bound once on
  // it, so a property needing another binding of a prefix already taken
  // (or of rdf) is not carried.
  std::map<std::string, std::string> bindings = {{"rdf", std::string(kRdfNamespace)}};
  auto bind_all = [&](const std::map<std::string, std::string>& needed) {
    for (const auto& [prefix, ns] : needed) {
      auto found = bindings.find(prefix);
      if (found != bindings.end() && found->second != ns) return false;
    }
    bindings.insert(needed.begin(), needed.end());
    return true;
  };
  std::string attributes;
  std::set<std::pair<std::string, std::string>> attribute_names;
  for (const FoundAttribute& attribute : walk.attributes) {
    // One attribute per name on an element, as XML requires.
    if (!attribute_names.insert({attribute.ns, std::string(local_of(attribute.qname))}).second) continue;
    if (!bind_all({{std::string(prefix_of(attribute.qname)), attribute.ns}})) continue;
    attributes += ' ';
    attributes += attribute.qname;
    attributes += "=\"";
    attributes += escape_xml(attribute.value);
    attributes += '"';
  }
  std::string elements;
  for (const FoundElement& element : walk.elements) {
    if (element.end <= element.begin || element.end > old_packet.size()) continue;
    if (!bind_all(element.namespaces)) continue;
    elements += old_packet.substr(element.begin, element.end - element.begin);
  }
  if (attributes.empty() && elements.empty()) return {};

  std::string out = "<rdf:Description rdf:about=\"\"";
  for (const auto& [prefix, ns] : bindings) {
    if (prefix == "rdf") continue;
    out += prefix.empty() ? " xmlns" : " xmlns:" + prefix;
    out += "=\"";
    out += escape_xml(ns);
    out += '"';
  }
  out += attributes;
  if (elements.empty()) return out + "/>";
  out += '>';
  out += elements;
  out += "</rdf:Description>";
  return out;
}

}  // namespace velunari
