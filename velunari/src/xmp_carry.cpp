// carried_xmp_description: the properties of an old packet that a new packet
// does not write, found with a real XML parser (expat) and copied verbatim.
#include <expat.h>

#include <climits>
#include <map>
#include <optional>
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

struct Scope {
  std::map<std::string, std::string> bindings;  // prefix to namespace, "" the default
};

// A property element found under an rdf:Description: its byte range in the
// packet and the prefixes used inside it.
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
  std::vector<std::string> names;  // expanded "ns local" of the open elements
  // Depth (index in names) of the rdf:Description whose children we collect.
  std::optional<std::size_t> description_depth;
  std::optional<FoundElement> open_property;
  std::size_t property_start_count = 0;
  std::vector<FoundElement> elements;
  std::vector<FoundAttribute> attributes;
  bool failed = false;

  std::optional<std::string> resolve(std::string_view prefix) const {
    if (prefix == "xml") return std::string("http://www.w3.org/XML/1998/namespace");
    for (auto scope = scopes.rbegin(); scope != scopes.rend(); ++scope) {
      auto found = scope->bindings.find(std::string(prefix));
      if (found != scope->bindings.end()) return found->second;
    }
    return std::nullopt;
  }

  void stop() {
    failed = true;
    XML_StopParser(parser, XML_FALSE);
  }

  // Notes the binding of `qname`'s prefix (as outside the property) for the
  // property being copied; an unprefixed element name needs the default
  // namespace, an unprefixed attribute none.
  void need_prefix(std::string_view qname, bool element) {
    const std::string_view prefix = prefix_of(qname);
    if ((prefix.empty() && !element) || prefix == "xml" || prefix == "xmlns" || qname == "xmlns") return;
    // Bindings outside the property: the scopes up to the Description's.
    for (std::size_t i = *description_depth + 1; i-- > 0;) {
      auto found = scopes[i].bindings.find(std::string(prefix));
      if (found != scopes[i].bindings.end()) {
        open_property->namespaces.emplace(std::string(prefix), found->second);
        return;
      }
    }
    // Bound only inside the property, by a declaration copied with it.
  }
};

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  Walk& walk = *static_cast<Walk*>(data);
  if (walk.names.size() >= kMaxDepth) return walk.stop();
  Scope scope;
  for (const XML_Char** a = attributes; *a; a += 2) {
    const std::string_view attribute = a[0];
    if (attribute == "xmlns") scope.bindings[""] = a[1];
    if (attribute.starts_with("xmlns:")) scope.bindings[std::string(attribute.substr(6))] = a[1];
  }
  walk.scopes.push_back(std::move(scope));
  const std::string_view qname = name;
  const std::string ns = walk.resolve(prefix_of(qname)).value_or("");
  const std::string expanded = ns + " " + std::string(local_of(qname));
  const std::size_t depth = walk.names.size();
  walk.names.push_back(expanded);

  if (walk.open_property) {
    walk.need_prefix(qname, true);
    for (const XML_Char** a = attributes; *a; a += 2) walk.need_prefix(a[0], false);
    return;
  }
  const std::string rdf(kRdfNamespace);
  if (walk.description_depth && depth == *walk.description_depth + 1) {
    // A property element of the Description.
    if (walk.written->contains({ns, std::string(local_of(qname))})) return;
    walk.open_property.emplace();
    walk.open_property->begin = static_cast<std::size_t>(XML_GetCurrentByteIndex(walk.parser));
    walk.property_start_count = static_cast<std::size_t>(XML_GetCurrentByteCount(walk.parser));
    walk.need_prefix(qname, true);
    for (const XML_Char** a = attributes; *a; a += 2) walk.need_prefix(a[0], false);
    return;
  }
  if (!walk.description_depth && depth >= 1 && expanded == rdf + " Description" &&
      walk.names[depth - 1] == rdf + " RDF") {
    walk.description_depth = depth;
    // Properties written as attributes of the Description.
    for (const XML_Char** a = attributes; *a; a += 2) {
      const std::string_view attribute = a[0];
      if (attribute == "xmlns" || attribute.starts_with("xmlns:")) continue;
      const std::string_view prefix = prefix_of(attribute);
      if (prefix.empty() || prefix == "xml") continue;
      const auto attribute_ns = walk.resolve(prefix);
      if (!attribute_ns || *attribute_ns == kRdfNamespace) continue;
      if (walk.written->contains({*attribute_ns, std::string(local_of(attribute))})) continue;
      walk.attributes.push_back({std::string(attribute), *attribute_ns, a[1]});
    }
  }
}

void XMLCALL on_end(void* data, const XML_Char*) {
  Walk& walk = *static_cast<Walk*>(data);
  const std::size_t depth = walk.names.size() - 1;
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
  walk.names.pop_back();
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
  if (old_packet.empty() || old_packet.size() > static_cast<std::size_t>(INT_MAX)) return {};
  Walk walk;
  walk.written = &written;
  walk.parser = XML_ParserCreate("UTF-8");
  if (!walk.parser) return {};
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
