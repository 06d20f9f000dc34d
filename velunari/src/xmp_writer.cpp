// The XMP packet writer: fixed pieces concatenated, every value escaped.
#include <array>
#include <set>
#include <string>
#include <string_view>

#include "velunari/text.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

enum class Form { Alt, Seq, Bag, Simple };

struct PropertyTarget {
  std::string_view key;
  std::string_view element;
  Form form;
};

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
constexpr std::pair<std::string_view, std::string_view> kNamespaces[] = {
    {"dc", "http://purl.org/dc/elements/1.1/"},
    {"xmp", "http://ns.adobe.com/xap/1.0/"},
    {"photoshop", "http://ns.adobe.com/photoshop/1.0/"},
    {"tiff", "http://ns.adobe.com/tiff/1.0/"},
};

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
    out += escape_xml(item);
    out += "</rdf:li>";
  }
  out += "</rdf:Bag>";
  close_tag(out, element);
}

void write_single(std::string& out, const PropertyTarget& target, std::string_view value) {
  open_tag(out, target.element);
  switch (target.form) {
    case Form::Alt:
      out += "<rdf:Alt><rdf:li xml:lang=\"x-default\">";
      out += escape_xml(value);
      out += "</rdf:li></rdf:Alt>";
      break;
    case Form::Seq:
      out += "<rdf:Seq><rdf:li>";
      out += escape_xml(value);
      out += "</rdf:li></rdf:Seq>";
      break;
    case Form::Simple:
    case Form::Bag:
      out += escape_xml(value);
      break;
  }
  close_tag(out, target.element);
}

bool xml_allows(char32_t c) {
  if (c < 0x20) return c == 0x09 || c == 0x0A || c == 0x0D;
  return c != 0xFFFE && c != 0xFFFF;
}

}  // namespace

std::string escape_xml(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '&':
        out += "&amp;";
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
      if (xml_allows(c)) out += static_cast<char>(c);
      continue;
    }
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF in UTF-8.
    if (c == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      i += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::set<std::pair<std::string, std::string>> xmp_written_properties(const ImageMetadata& record) {
  std::set<std::string_view> elements = {"xmp:CreatorTool"};
  if (!record.keywords.empty()) elements.insert("dc:subject");
  for (const auto& [key, value] : record.iptc) {
    if (const PropertyTarget* target = find_target(kIptcTargets, key)) elements.insert(target->element);
  }
  for (const auto& [key, value] : record.xmp) {
    if (const PropertyTarget* target = find_target(kXmpTargets, key)) elements.insert(target->element);
  }
  std::set<std::pair<std::string, std::string>> names;
  for (std::string_view element : elements) {
    const std::size_t colon = element.find(':');
    const std::string_view prefix = element.substr(0, colon);
    for (const auto& [known, ns] : kNamespaces) {
      if (known == prefix) names.emplace(std::string(ns), std::string(element.substr(colon + 1)));
    }
  }
  return names;
}

std::string build_xmp_packet(const ImageMetadata& record, std::string_view carried) {
  std::string out;
  out.reserve(1024);
  out +=
      "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"velunari\">"
      "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
      "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\""
      " xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\""
      " xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">";

  // Elements already written: the first source of a property wins.
  std::set<std::string_view> written;
  if (!record.keywords.empty()) {
    write_bag(out, "dc:subject", record.keywords);
    written.insert("dc:subject");
  }
  for (const auto& [key, value] : record.iptc) {
    const PropertyTarget* target = find_target(kIptcTargets, key);
    if (!target || !written.insert(target->element).second) continue;
    write_single(out, *target, value);
  }
  for (const auto& [key, value] : record.xmp) {
    const PropertyTarget* target = find_target(kXmpTargets, key);
    if (!target || !written.insert(target->element).second) continue;
    if (target->form == Form::Bag) {
      write_bag(out, target->element, split_keyword_list(value));
    } else {
      write_single(out, *target, value);
    }
  }

  out +=
      "<xmp:CreatorTool>velunari</xmp:CreatorTool>"
      "</rdf:Description>";
  out += carried;
  out += "</rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";
  return out;
}

}  // namespace velunari
