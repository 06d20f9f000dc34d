// The XMP packet writer: fixed pieces concatenated, every value escaped.
#include <array>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "velunari/text.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

// Which of the white-space controls are written as character references.
enum class Breaks { Raw, CarriageReturn, All };

// Declared ahead of its definition because write_bag and write_single call it first. The default
// for `breaks` lives on this declaration alone, so calls with two arguments leave tabs and line
// breaks raw.
void append_escaped_xml(std::string& out, std::string_view text, Breaks breaks = Breaks::Raw);

enum class Form { Alt, Seq, Bag, Simple };

// One row of a mapping table: a record key, the prefixed element it is written as, and the shape
// of the value inside that element. The views point at string literals, so rows and the views
// copied from them stay valid for the whole run.
struct PropertyTarget {
  std::string_view key;
  std::string_view element;
  Form form;
};

// Several keys may share an element: Byline and Creator both lead to dc:creator. The `take` step
// in build_xmp_packet keeps such pairs from writing the element twice.
constexpr std::array<PropertyTarget, 7> kIptcTargets{{
    {"Title", "dc:title", Form::Alt},
    {"Byline", "dc:creator", Form::Seq},
    {"Creator", "dc:creator", Form::Seq},
    {"Rights", "dc:rights", Form::Alt},
    {"Copyright", "dc:rights", Form::Alt},
    {"Caption", "dc:description", Form::Alt},
    {"Description", "dc:description", Form::Alt},
}};

constexpr std::array<PropertyTarget, 12> kXmpTargets{{
    {"Title", "dc:title", Form::Alt},
    {"Rights", "dc:rights", Form::Alt},
    {"Subject", "dc:subject", Form::Bag},
    {"Creator", "dc:creator", Form::Seq},
    {"Keywords", "xmp:Keywords", Form::Simple},
    {"Headline", "photoshop:Headline", Form::Simple},
    {"CreateDate", "xmp:CreateDate", Form::Simple},
    {"ModifyDate", "xmp:ModifyDate", Form::Simple},
    {"Description", "dc:description", Form::Alt},
    {"UserComment", "xmp:UserComment", Form::Simple},
    {"Orientation", "tiff:Orientation", Form::Simple},
    {"Caption-Abstract", "photoshop:Caption", Form::Simple},
}};

// The namespaces of the packet's own prefixes.
constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kNamespaces{{
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
}};

using Name = std::pair<std::string, std::string>;

// The (namespace, local name) of one of the packet's own element names.
std::optional<Name> element_name(std::string_view element) {
  // For "dc:title" the colon is at 2, so the prefix is "dc" and the local name "title". A prefix
  // missing from kNamespaces gives nullopt, so a new prefix in the target tables needs a row there
  // too.
  const std::size_t colon = element.find(':');
  const std::string_view prefix = element.substr(0, colon);
  for (const auto& [known, ns] : kNamespaces) {
    if (known == prefix) return Name(std::string(ns), std::string(element.substr(colon + 1)));
  }
  return std::nullopt;
}

// Exact, case-sensitive match on the key. The result points into the constexpr table and is null
// for an unmapped key, which callers then skip.
template <size_t N>
const PropertyTarget* find_target(const std::array<PropertyTarget, N>& table, std::string_view key) {
  for (const PropertyTarget& target : table) {
    if (target.key == key) return &target;
  }
  return nullptr;
}

void open_tag(std::string& out, std::string_view element) {
  out += '<';
  out += element;
  out += '>';
}

void close_tag(std::string& out, std::string_view element) {
  out += "</";
  out += element;
  out += '>';
}

void write_bag(std::string& out, std::string_view element, const std::vector<std::string>& items) {
  open_tag(out, element);
  out += "<rdf:Bag>";
  for (const std::string& item : items) {
    out += "<rdf:li>";
    // Items are escaped one by one, so markup characters in a keyword cannot close the surrounding
    // rdf:li.
    append_escaped_xml(out, item);
    out += "</rdf:li>";
  }
  out += "</rdf:Bag>";
  close_tag(out, element);
}

// `other_languages`: old items in other languages, behind the new
// x-default one.
void write_single(std::string& out, const PropertyTarget& target, std::string_view value,
                  std::string_view other_languages) {
  open_tag(out, target.element);
  switch (target.form) {
    case Form::Alt:
      out += "<rdf:Alt><rdf:li xml:lang=\"x-default\">";
      append_escaped_xml(out, value);
      out += "</rdf:li>";
      // Appended without escaping: it has to be complete rdf:li elements already, and is empty
      // when there are none.
      out += other_languages;
      out += "</rdf:Alt>";
      break;
    case Form::Seq:
      out += "<rdf:Seq><rdf:li>";
      append_escaped_xml(out, value);
      out += "</rdf:li></rdf:Seq>";
      break;
    // Plain text with no container. build_xmp_packet sends Bag targets to write_bag instead, so
    // the Bag label mainly keeps the switch complete.
    case Form::Simple:
    case Form::Bag:
      append_escaped_xml(out, value);
      break;
  }
  close_tag(out, target.element);
}

bool xml_allows(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

namespace {

// escape_xml(text) appended to `out`, without a copy of its own: a long
// value goes into the packet once.
void append_escaped_xml(std::string& out, std::string_view text, Breaks breaks) {
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, because where char is signed a UTF-8 byte of 0x80 or above would be negative and
    // fall under the control test below.
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
        // `continue` inside the switch moves the outer loop to the next byte; only `default` falls
        // out to the checks below.
        continue;
      case '<':
        out += "&lt;";
        continue;
      case '>':
        out += "&gt;";
        continue;
      case '"':
        out += "&quot;";
        continue;
      case '\'':
        out += "&apos;";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      // Controls that XML 1.0 forbids even as references are dropped: a 0x1B byte vanishes, while
      // tab, line feed and carriage return go on.
      if (!xml_allows(c)) continue;
      // An XML parser turns a raw carriage return into a line feed, and raw tabs and breaks in an
      // attribute into spaces. References survive both. With CarriageReturn, "\r\n" becomes a
      // reference followed by a raw line feed.
      if (breaks == Breaks::All || (breaks == Breaks::CarriageReturn && c == '\r')) {
        out += c == '\t' ? "&#x9;" : c == '\n' ? "&#xA;" : "&#xD;";
      } else {
        out += static_cast<char>(c);
      }
      continue;
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      // The mask 0xFE makes last bytes BE and BF compare equal, covering both code points.
      // Skipping two here plus the loop's own increment drops all three bytes.
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped_xml(out, text);
  return out;
}

// For text that must read back unchanged: in an attribute all three white-space controls become
// references, in element content just the carriage return.
std::string escape_xml_carried(std::string_view text, bool attribute) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  append_escaped_xml(out, text, attribute ? Breaks::All : Breaks::CarriageReturn);
  return out;
}

// Follows the same tables and sources as build_xmp_packet, so the two must change together. It
// does not consult carried names, so the packet may still leave out a property listed here.
std::set<std::pair<std::string, std::string>> xmp_written_properties(const ImageMetadata& record) {
  std::set<std::string_view> elements = {"xmp:CreatorTool"};
  if (!record.keywords.empty()) elements.insert("dc:subject");
  for (const auto& [key, value] : record.iptc) {
    if (const PropertyTarget* target = find_target(kIptcTargets, key)) elements.insert(target->element);
  }
  for (const auto& [key, value] : record.xmp) {
    if (const PropertyTarget* target = find_target(kXmpTargets, key)) elements.insert(target->element);
  }
  std::set<Name> names;
  for (std::string_view element : elements) {
    if (auto name = element_name(element)) names.insert(std::move(*name));
  }
  return names;
}

// Scanning the IPTC table is enough because its Alt elements (title, rights, description) are also
// the Alt elements of kXmpTargets. An Alt element added to the XMP table alone would be missed.
std::set<Name> xmp_written_alternatives(const std::set<Name>& written) {
  std::set<Name> alternatives;
  for (const PropertyTarget& target : kIptcTargets) {
    if (target.form != Form::Alt) continue;
    if (auto name = element_name(target.element); name && written.contains(*name)) alternatives.insert(*name);
  }
  return alternatives;
}

std::span<const std::pair<std::string_view, std::string_view>> xmp_packet_namespaces() { return kNamespaces; }

std::string build_xmp_packet(const ImageMetadata& record, const CarriedXmp& carried) {
  std::string out;
  out.reserve(1024);
  out +=
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"velunari\">"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"";
  // This lands inside an attribute value, hence Breaks::All.
  append_escaped_xml(out, carried.about, Breaks::All);
  out +=
      "\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
      " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\""
      " xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\"";
  // Goes raw into the still open start tag, so it must be finished attribute text with its own
  // leading space.
  if (!carried.other_languages.empty()) out += carried.declarations;
  out += '>';

  // Elements already written: the first source of a property wins. A
  // property the old packet's Description carries keeps its old form.
  std::set<std::string_view> written;
  // Claims the element even when the carried names then refuse it. Any later source of the same
  // element is turned away by the failed insert.
  auto take = [&](std::string_view element) {
    if (!written.insert(element).second) return false;
    auto name = element_name(element);
    return !(name && carried.names.contains(*name));
  };
  // The view points into `carried`, and is empty when no old items exist for the element.
  auto other_languages = [&](std::string_view element) -> std::string_view {
    auto name = element_name(element);
    if (!name) return {};
    auto found = carried.other_languages.find(*name);
    return found == carried.other_languages.end() ? std::string_view() : std::string_view(found->second);
  };
  // Emptiness is tested before `take`: with no keywords dc:subject stays unclaimed, and an XMP
  // Subject can still supply it.
  if (!record.keywords.empty() && take("dc:subject")) write_bag(out, "dc:subject", record.keywords);
  for (const auto& [key, value] : record.iptc) {
    const PropertyTarget* target = find_target(kIptcTargets, key);
    if (!target || !take(target->element)) continue;
    write_single(out, *target, value, other_languages(target->element));
  }
  for (const auto& [key, value] : record.xmp) {
    const PropertyTarget* target = find_target(kXmpTargets, key);
    if (!target || !take(target->element)) continue;
    if (target->form == Form::Bag) {
      write_bag(out, target->element, split_keyword_list(value));
    } else {
      write_single(out, *target, value, other_languages(target->element));
    }
  }

  // Written unconditionally and without `take`; neither table maps a key to this element, so it
  // cannot repeat one of theirs.
  out +=
      "<xmp:CreatorTool>velunari</xmp:CreatorTool>"
      "</rdf:Description>";
  // Placed after the closing tag and unescaped, so it must be well-formed markup that can stand
  // beside the new rdf:Description.
  out += carried.description;
  out += "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  return out;
}

// Wraps ready-made markup as the description and leaves the other CarriedXmp members at their
// defaults.
std::string build_xmp_packet(const ImageMetadata& record, std::string_view carried) {
  CarriedXmp only{};
  only.description = std::string(carried);
  return build_xmp_packet(record, only);
}

}  // namespace velunari
