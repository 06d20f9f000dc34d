// carry_xmp: the properties of an old packet that a new packet does not
// write, found with a real XML parser (expat) and written out again in UTF-8
// under the new packet's prefixes.
#include <expat.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "velunari/text.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

constexpr std::string_view kRdfNamespace = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// XMP packets nest a handful of levels; anything deeper is not XMP.
constexpr std::size_t kMaxDepth = 64;
// Faults repaired in one packet before the rest of it is given up.
constexpr int kMaxRepairs = 64;

using Name = std::pair<std::string, std::string>;  // namespace, local name

std::string_view prefix_of(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? std::string_view() : qname.substr(0, colon);
}

std::string_view local_of(std::string_view qname) {
  const std::size_t colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// Whether `name` can be a prefix or local name in a namespace-aware reader:
// no colon, and not starting with a digit, '-' or '.' (which a plain XML
// parser accepts behind a colon).
bool is_ncname(std::string_view name) {
  if (name.empty() || name.find(':') != std::string_view::npos) return false;
  const char first = name.front();
  return !(first == '-' || first == '.' || (first >= '0' && first <= '9'));
}

// The prefixes of the carried properties: a namespace the new packet binds
// keeps the new packet's prefix, any other its old one, and a prefix already
// taken by another namespace gets a fresh one.
class Prefixes {
 public:
  Prefixes() {
    for (const auto& [prefix, ns] : xmp_packet_namespaces()) reserve(std::string(prefix), std::string(ns));
    reserve("rdf", std::string(kRdfNamespace));
    reserve("x", "adobe:ns:meta/");
    reserve("xml", std::string(kXmlNamespace));
    reserve("xmlns", "");
  }
  const std::string& of(const std::string& ns, std::string_view wanted) {
    used_.insert(ns);
    if (auto found = by_namespace_.find(ns); found != by_namespace_.end()) return found->second;
    std::string prefix(wanted.empty() ? "ns" : wanted);
    for (int n = 2; by_prefix_.contains(prefix); ++n)
      prefix = std::string(wanted.empty() ? "ns" : wanted) + std::to_string(n);
    by_prefix_.emplace(prefix, ns);
    return by_namespace_.emplace(ns, prefix).first->second;
  }
  // The declarations of every namespace a carried item used beyond the new
  // packet's own.
  std::string foreign_declarations() const {
    std::set<std::string> foreign;
    for (const std::string& ns : used_) {
      if (std::ranges::none_of(xmp_packet_namespaces(), [&](const auto& p) { return p.second == ns; }))
        foreign.insert(ns);
    }
    return xmp_declarations(by_prefix_, foreign);
  }
  const std::map<std::string, std::string>& bindings() const { return by_prefix_; }

 private:
  void reserve(std::string prefix, std::string ns) {
    by_prefix_.emplace(prefix, ns);
    by_namespace_.emplace(std::move(ns), std::move(prefix));
  }
  std::map<std::string, std::string> by_prefix_;
  std::map<std::string, std::string> by_namespace_;
  std::set<std::string> used_;
};

// The namespace declarations of one open element (usually none).
using Scope = std::vector<std::pair<std::string, std::string>>;  // prefix to namespace, "" the default

// What an open element is, as far as the walk cares.
enum class Kind : std::uint8_t { Other, Rdf, Description };

// A property (or a language item) being written out.
struct Capture {
  std::size_t depth = 0;  // of its element
  Name name;
  std::string text;
  std::string value;  // its character data as read
  std::set<std::string> namespaces;
  bool usable = true;
};

// What the walk has gathered: kept across packets, and put back as it was
// when a packet is refused or read again after a repair.
struct Gathered {
  Prefixes prefixes;
  std::set<Name> seen;  // properties met so far: the first of a name holds
  CarriedXmp out;
};

struct Walk {
  XML_Parser parser = nullptr;
  const std::set<Name>* written = nullptr;
  const std::set<Name>* alternatives = nullptr;
  bool extension = false;  // the packet being read is an old Extended XMP
  Gathered gathered;
  std::vector<Scope> scopes;
  std::vector<Kind> kinds;  // of the open elements
  // Of the open elements: where each start tag begins in the text, and its
  // name as written, for the repair of a packet that is not well-formed.
  std::vector<std::size_t> starts;
  std::vector<std::string> qnames;
  // Depth (index in kinds) of the rdf:Description whose children we collect.
  std::optional<std::size_t> description_depth;
  std::optional<Capture> property;
  // A written language alternative whose other items are kept: its name and
  // depth, and the item being captured.
  std::optional<std::pair<Name, std::size_t>> alternative;
  std::optional<Capture> item;
  bool refused = false;

  // Ready for a fresh parse of a packet.
  void restart() {
    scopes.clear();
    kinds.clear();
    starts.clear();
    qnames.clear();
    description_depth.reset();
    property.reset();
    alternative.reset();
    item.reset();
    refused = false;
  }

  // The namespace bound to `prefix` in scope, or nothing.
  const std::string* resolve(std::string_view prefix) const {
    static const std::string xml(kXmlNamespace);
    if (prefix == "xml") return &xml;
    for (std::size_t i = scopes.size(); i-- > 0;) {
      for (const auto& [bound, ns] : scopes[i]) {
        if (bound == prefix) return &ns;
      }
    }
    return nullptr;
  }

  void refuse() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }

  // `qname` under the prefix the output gives its namespace, which is added
  // to `namespaces`; nothing when its prefix is unbound. An unprefixed
  // attribute has no namespace.
  std::optional<std::string> output_name(std::string_view qname, bool element,
                                         std::set<std::string>& namespaces) {
    const std::string_view prefix = prefix_of(qname);
    if (!is_ncname(local_of(qname)) || (!prefix.empty() && !is_ncname(prefix))) return std::nullopt;
    if (prefix.empty() && !element) return std::string(qname);
    if (prefix == "xml") return std::string(qname);
    const std::string* ns = resolve(prefix);
    if (!ns || ns->empty()) return std::nullopt;
    namespaces.insert(*ns);
    return gathered.prefixes.of(*ns, prefix) + ':' + std::string(local_of(qname));
  }

  // Writes the start tag of an element inside a capture.
  void write_start(Capture& capture, std::string_view qname, const XML_Char** attributes) {
    auto name = output_name(qname, true, capture.namespaces);
    if (!name) {
      capture.usable = false;
      return;
    }
    capture.text += '<' + *name;
    for (const XML_Char** a = attributes; *a; a += 2) {
      const std::string_view attribute = a[0];
      if (attribute == "xmlns" || attribute.starts_with("xmlns:")) continue;
      auto attribute_name = output_name(attribute, false, capture.namespaces);
      if (!attribute_name) {
        capture.usable = false;
        return;
      }
      capture.text += ' ' + *attribute_name + "=\"" + escape_xml_carried(a[1], true) + '"';
    }
    capture.text += '>';
  }
  void write_end(Capture& capture, std::string_view qname) {
    if (auto name = output_name(qname, true, capture.namespaces)) capture.text += "</" + *name + '>';
  }
};

// Whether an rdf:li's attributes give it a language other than x-default.
bool other_language(const XML_Char** attributes) {
  for (const XML_Char** a = attributes; *a; a += 2) {
    if (std::string_view(a[0]) == "xml:lang") return unicode_lower(a[1]) != "x-default";
  }
  return false;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
  Walk& walk = *static_cast<Walk*>(data);
  if (walk.kinds.size() >= kMaxDepth) return walk.refuse();
  Scope scope;
  for (const XML_Char** a = attributes; *a; a += 2) {
    const std::string_view attribute = a[0];
    if (attribute == "xmlns") scope.emplace_back("", a[1]);
    if (attribute.starts_with("xmlns:")) scope.emplace_back(attribute.substr(6), a[1]);
  }
  walk.scopes.push_back(std::move(scope));
  walk.starts.push_back(static_cast<std::size_t>(XML_GetCurrentByteIndex(walk.parser)));
  walk.qnames.emplace_back(name);
  const std::string_view qname = name;
  const std::size_t depth = walk.kinds.size();
  CarriedXmp& out = walk.gathered.out;

  if (walk.property) {
    walk.kinds.push_back(Kind::Other);
    walk.write_start(*walk.property, qname, attributes);
    return;
  }
  if (walk.item) {
    walk.kinds.push_back(Kind::Other);
    walk.write_start(*walk.item, qname, attributes);
    return;
  }
  const std::string* ns = walk.resolve(prefix_of(qname));
  const std::string_view local = local_of(qname);
  const bool in_rdf = ns && *ns == kRdfNamespace;
  if (walk.alternative) {
    walk.kinds.push_back(Kind::Other);
    // The items of the property's rdf:Alt: depth + 2.
    if (depth == walk.alternative->second + 2 && in_rdf && local == "li" && other_language(attributes)) {
      walk.item.emplace();
      walk.item->depth = depth;
      walk.write_start(*walk.item, qname, attributes);
    }
    return;
  }
  Kind kind = Kind::Other;
  if (in_rdf && local == "RDF") kind = Kind::Rdf;
  if (in_rdf && local == "Description" && depth >= 1 && walk.kinds[depth - 1] == Kind::Rdf)
    kind = Kind::Description;
  walk.kinds.push_back(kind);

  if (walk.description_depth && depth == *walk.description_depth + 1) {
    // A property element of the Description.
    Name property{ns ? *ns : std::string(), std::string(local)};
    if (walk.written->contains(property)) {
      if (walk.alternatives->contains(property) && !out.other_languages.contains(property))
        walk.alternative.emplace(property, depth);
      return;
    }
    walk.property.emplace();
    walk.property->depth = depth;
    if (!ns || walk.gathered.seen.contains(property)) {
      // Skipped whole: the first of a name holds, and a name without a
      // namespace is not XMP.
      walk.property->usable = false;
      return;
    }
    walk.property->name = std::move(property);
    walk.write_start(*walk.property, qname, attributes);
    return;
  }
  if (kind == Kind::Description && !walk.description_depth) {
    walk.description_depth = depth;
    // Properties written as attributes of the Description.
    for (const XML_Char** a = attributes; *a; a += 2) {
      const std::string_view attribute = a[0];
      if (attribute == "xmlns" || attribute.starts_with("xmlns:")) continue;
      const std::string_view prefix = prefix_of(attribute);
      // Older writers put the subject URI in an unprefixed about.
      if (prefix.empty() && attribute == "about" && out.about.empty()) out.about = a[1];
      if (prefix.empty() || prefix == "xml") continue;
      const std::string* attribute_ns = walk.resolve(prefix);
      if (!attribute_ns || attribute_ns->empty()) continue;
      if (*attribute_ns == kRdfNamespace) {
        if (local_of(attribute) == "about" && out.about.empty()) out.about = a[1];
        continue;
      }
      Name property{*attribute_ns, std::string(local_of(attribute))};
      if (walk.written->contains(property) || !walk.gathered.seen.insert(property).second) continue;
      CarriedProperty carried;
      carried.attribute = true;
      carried.extension = walk.extension;
      carried.namespaces.insert(*attribute_ns);
      carried.text = ' ' + walk.gathered.prefixes.of(*attribute_ns, prefix) + ':' + property.second + "=\"" +
                     escape_xml_carried(a[1], true) + '"';
      carried.value = a[1];
      out.names.insert(property);
      carried.name = std::move(property);
      out.properties.push_back(std::move(carried));
    }
  }
}

void XMLCALL on_end(void* data, const XML_Char* name) {
  Walk& walk = *static_cast<Walk*>(data);
  const std::size_t depth = walk.kinds.size() - 1;
  CarriedXmp& out = walk.gathered.out;
  if (walk.property) {
    walk.write_end(*walk.property, name);
    if (depth == walk.property->depth) {
      Capture& capture = *walk.property;
      if (capture.usable && walk.gathered.seen.insert(capture.name).second) {
        out.names.insert(capture.name);
        out.properties.push_back(CarriedProperty{.name = std::move(capture.name),
                                                 .text = std::move(capture.text),
                                                 .value = std::move(capture.value),
                                                 .namespaces = std::move(capture.namespaces),
                                                 .attribute = false,
                                                 .extension = walk.extension});
      }
      walk.property.reset();
    }
  } else if (walk.item) {
    walk.write_end(*walk.item, name);
    if (depth == walk.item->depth) {
      if (walk.item->usable) out.other_languages[walk.alternative->first] += walk.item->text;
      walk.item.reset();
    }
  } else if (walk.alternative && depth == walk.alternative->second) {
    out.other_languages.try_emplace(walk.alternative->first);
    walk.alternative.reset();
  }
  if (walk.description_depth && depth == *walk.description_depth) walk.description_depth.reset();
  walk.kinds.pop_back();
  walk.scopes.pop_back();
  walk.starts.pop_back();
  walk.qnames.pop_back();
}

void XMLCALL on_text(void* data, const XML_Char* text, int length) {
  Walk& walk = *static_cast<Walk*>(data);
  const std::string_view chars(text, static_cast<std::size_t>(length));
  if (walk.property) {
    walk.property->text += escape_xml_carried(chars, false);
    walk.property->value += chars;
  }
  if (walk.item) walk.item->text += escape_xml_carried(chars, false);
}

// XMP has no document type; refusing one keeps entity expansion out.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Walk*>(data)->refuse();
}

void XMLCALL on_entity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<Walk*>(data)->refuse();
}

// Where the text of one tag that starts at `lt` ends (behind its '>'), or
// npos.
std::size_t tag_end(std::string_view text, std::size_t lt) {
  const std::size_t gt = text.find('>', lt);
  return gt == std::string_view::npos ? gt : gt + 1;
}

// The end of the first end tag of `qname` at or after `from` (behind its
// '>'), or npos.
std::size_t end_tag_end(std::string_view text, std::string_view qname, std::size_t from) {
  const std::string close = "</" + std::string(qname) + '>';
  const std::size_t at = text.find(close, from);
  return at == std::string_view::npos ? at : at + close.size();
}

// A change of the text that gets a parse past a fault: the bytes [from, to)
// replaced by `insert`.
struct Repair {
  std::size_t from = 0;
  std::size_t to = 0;
  std::string insert;
};

// The repair of `text` for a parse stopped by the fault at `error_at`: the
// element that holds the fault is cut out, as far as its end tag; elements of
// the packet's frame left open get their end tags. `walk` holds the elements
// open at the fault. Nothing when no repair gets past it.
std::optional<Repair> repair_for(std::string_view text, std::size_t error_at, const Walk& walk) {
  constexpr auto npos = std::string_view::npos;
  if (error_at >= text.size()) return std::nullopt;
  const std::size_t lt = text.rfind('<', error_at);
  const bool in_tag = lt != npos && text.find('>', lt) >= error_at;
  const bool open = !walk.starts.empty();
  const std::size_t top = walk.starts.size() - 1;
  // Whether the open element at `index` is a property or lies inside one.
  auto in_property = [&](std::size_t index) {
    return walk.description_depth && index > *walk.description_depth;
  };
  Repair repair;
  repair.from = repair.to = npos;
  if (in_tag && lt + 1 < text.size() && text[lt + 1] == '/') {
    // An end tag that does not match.
    const std::size_t name_end = text.find_first_of(" \t\r\n>", lt + 2);
    const std::string_view name = text.substr(lt + 2, name_end == npos ? npos : name_end - lt - 2);
    std::optional<std::size_t> named;
    for (std::size_t i = walk.qnames.size(); i-- > 0;) {
      if (walk.qnames[i] == name) {
        named = i;
        break;
      }
    }
    if (named && *named < top && in_property(*named + 1)) {
      // It closes an element in which a property (or part of one) is left
      // open: that part goes.
      repair = {walk.starts[*named + 1], lt, {}};
    } else if (named && *named < top) {
      // The frame's own elements left open: they are closed here.
      repair = {lt, lt, {}};
      for (std::size_t i = top; i > *named; --i) repair.insert += "</" + walk.qnames[i] + '>';
    } else if (open && in_property(top)) {
      repair = {walk.starts[top], tag_end(text, lt), {}};
    } else {
      repair = {lt, tag_end(text, lt), {}};
    }
  } else if (in_tag) {
    // A start tag (or a comment, declaration or instruction) that does not
    // parse: the element it opens goes, up to its end tag where there is one.
    const std::size_t start_end = tag_end(text, lt);
    repair = {lt, start_end, {}};
    const bool markup = lt + 1 < text.size() && (text[lt + 1] == '!' || text[lt + 1] == '?');
    if (!markup && start_end != npos && text[start_end - 2] != '/') {
      const std::size_t name_end = text.find_first_of(" \t\r\n>", lt + 1);
      const std::string_view name = text.substr(lt + 1, name_end - lt - 1);
      if (const std::size_t close = end_tag_end(text, name, start_end); !name.empty() && close != npos)
        repair.to = close;
    }
  } else if (open && in_property(top)) {
    // Character data: the innermost element that holds it.
    repair = {walk.starts[top], end_tag_end(text, walk.qnames[top], error_at), {}};
  } else {
    // Stray characters between properties.
    repair = {error_at, text.find('<', error_at + 1), {}};
  }
  if (repair.from == npos || repair.to == npos || repair.from > error_at || repair.to < repair.from)
    return std::nullopt;
  if (repair.to == repair.from && repair.insert.empty()) return std::nullopt;
  return repair;
}

// A packet in UTF-16 (by its byte-order mark, or by the NUL beside its first
// '<'), as UTF-8; any other packet as it is.
std::string as_utf8(std::string_view packet) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(packet[i]); };
  if (packet.size() < 2) return std::string(packet);
  const bool big = (byte(0) == 0xFE && byte(1) == 0xFF) || (byte(0) == 0 && byte(1) == '<');
  const bool little = (byte(0) == 0xFF && byte(1) == 0xFE) || (byte(0) == '<' && byte(1) == 0);
  if (!big && !little) return std::string(packet);
  std::vector<std::uint8_t> units(packet.begin(), packet.end());
  units.resize(units.size() & ~std::size_t{1});
  if (little) {
    for (std::size_t i = 0; i < units.size(); i += 2) std::swap(units[i], units[i + 1]);
  }
  std::string text = utf16be_lossy(units);
  if (text.starts_with("\xEF\xBB\xBF")) text.erase(0, 3);
  return text;
}

// The part of the packet that is XML: from the meta element (or rdf:RDF) to
// its end tag, so a damaged packet wrapper or padding does not count.
std::string_view xml_part(std::string_view packet) {
  for (const auto& [start, end] :
       {std::pair<std::string_view, std::string_view>{"<x:xmpmeta", "</x:xmpmeta>"},
        {"<x:xapmeta", "</x:xapmeta>"},
        {"<rdf:RDF", "</rdf:RDF>"}}) {
    const std::size_t from = packet.find(start);
    if (from == std::string_view::npos) continue;
    const std::size_t to = packet.rfind(end);
    if (to == std::string_view::npos || to < from) return packet.substr(from);
    return packet.substr(from, to + end.size() - from);
  }
  return packet;
}

unsigned long hash_salt() {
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
  return salt;
}

}  // namespace

std::string xmp_declarations(const std::map<std::string, std::string>& bindings,
                             const std::set<std::string>& namespaces) {
  std::string out;
  for (const auto& [prefix, ns] : bindings) {
    if (!namespaces.contains(ns) || prefix == "rdf" || prefix == "xml" || prefix == "xmlns" || prefix == "x")
      continue;
    out += " xmlns:" + prefix + "=\"" + escape_xml(ns) + '"';
  }
  return out;
}

std::string carried_description(const CarriedXmp& carried,
                                std::span<const CarriedProperty* const> properties) {
  if (properties.empty()) return {};
  std::set<std::string> namespaces;
  std::string attributes, elements;
  for (const CarriedProperty* property : properties) {
    namespaces.insert(property->namespaces.begin(), property->namespaces.end());
    (property->attribute ? attributes : elements) += property->text;
  }
  std::string out = "<rdf:Description rdf:about=\"" + escape_xml_carried(carried.about, true) + '"';
  out += xmp_declarations(carried.bindings, namespaces);
  out += attributes;
  if (elements.empty()) return out + "/>";
  return out + '>' + elements + "</rdf:Description>";
}

CarriedXmp carry_xmp(std::span<const OldXmpPacket> packets, const std::set<Name>& written,
                     const std::set<Name>& alternatives) {
  Walk walk;
  walk.written = &written;
  walk.alternatives = &alternatives;
  for (const OldXmpPacket& packet : packets) {
    const std::string utf8 = as_utf8(packet.text);
    std::string xml(xml_part(utf8));
    if (xml.empty() || xml.size() > static_cast<std::size_t>(INT_MAX) / 2) continue;
    walk.extension = packet.extension;
    const Gathered before = walk.gathered;
    for (int repairs = 0;; ++repairs) {
      walk.gathered = before;
      walk.restart();
      walk.parser = XML_ParserCreate("UTF-8");
      if (!walk.parser) break;
      XML_SetHashSalt(walk.parser, hash_salt());
      XML_SetUserData(walk.parser, &walk);
      XML_SetElementHandler(walk.parser, on_start, on_end);
      XML_SetCharacterDataHandler(walk.parser, on_text);
      XML_SetStartDoctypeDeclHandler(walk.parser, on_doctype);
      XML_SetEntityDeclHandler(walk.parser, on_entity);
      const bool parsed =
          XML_Parse(walk.parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
      const XML_Index error_at = XML_GetCurrentByteIndex(walk.parser);
      const XML_Error error = XML_GetErrorCode(walk.parser);
      XML_ParserFree(walk.parser);
      walk.parser = nullptr;
      // A packet with a document type (or nested too deep) carries nothing.
      if (walk.refused) {
        walk.gathered = before;
        break;
      }
      if (parsed || error_at < 0 || repairs == kMaxRepairs) break;
      // A packet cut short keeps what was complete before its end; any other
      // fault is repaired and the packet read again, the way tolerant
      // readers skip a broken element and go on.
      if (error == XML_ERROR_NO_ELEMENTS || error == XML_ERROR_UNCLOSED_TOKEN ||
          error == XML_ERROR_PARTIAL_CHAR || error == XML_ERROR_UNCLOSED_CDATA_SECTION ||
          error == XML_ERROR_JUNK_AFTER_DOC_ELEMENT)
        break;
      const auto repair = repair_for(xml, static_cast<std::size_t>(error_at), walk);
      if (!repair) break;
      xml.replace(repair->from, repair->to - repair->from, repair->insert);
    }
  }

  CarriedXmp out = std::move(walk.gathered.out);
  out.bindings = walk.gathered.prefixes.bindings();
  out.declarations = walk.gathered.prefixes.foreign_declarations();
  std::vector<const CarriedProperty*> all;
  for (const CarriedProperty& property : out.properties) all.push_back(&property);
  out.description = carried_description(out, all);
  return out;
}

CarriedXmp carry_xmp(std::string_view old_packet, const std::set<Name>& written,
                     const std::set<Name>& alternatives) {
  const OldXmpPacket packet{old_packet, false};
  return carry_xmp(std::span(&packet, 1), written, alternatives);
}

std::string carried_xmp_description(std::string_view old_packet, const std::set<Name>& written) {
  return carry_xmp(old_packet, written, {}).description;
}

}  // namespace velunari
