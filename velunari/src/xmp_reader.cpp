// The XMP reader finds tags by plain text search; it never builds a tree.
// Every search is bounded by the end of the region it belongs to, so a list
// item is never taken from behind its list's closing tag.
#include <array>
#include <string>
#include <string_view>

#include "velunari/text.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

constexpr size_t npos = std::string_view::npos;

// The first `needle` that starts at or after `from` and ends at or before
// `end`, or npos.
size_t find_within(std::string_view text, std::string_view needle, size_t from, size_t end) {
  if (from > end || end > text.size()) return npos;
  size_t at = text.substr(0, end).find(needle, from);
  return at;
}

size_t find_from(std::string_view text, std::string_view needle, size_t from) {
  return find_within(text, needle, from, text.size());
}

// The five predefined entities, decoded in one left-to-right pass: what a
// replacement produces is never looked at again.
std::string decode_entities(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, char>, 5> kEntities{
      {{"&lt;", '<'}, {"&gt;", '>'}, {"&amp;", '&'}, {"&quot;", '"'}, {"&apos;", '\''}}};
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    size_t amp = text.find('&', pos);
    if (amp == npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, amp - pos));
    bool replaced = false;
    for (const auto& [entity, ch] : kEntities) {
      if (text.substr(amp, entity.size()) == entity) {
        out.push_back(ch);
        pos = amp + entity.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      out.push_back('&');
      pos = amp + 1;
    }
  }
  return out;
}

// The first "<rdf:li ...>item</rdf:li>" in [from, end): the item's bounds.
struct Span {
  size_t begin = npos, end = npos;
  bool found() const { return begin != npos; }
};

Span find_list_item(std::string_view text, size_t from, size_t end) {
  size_t open = find_within(text, "<rdf:li", from, end);
  if (open == npos) return {};
  size_t gt = find_within(text, ">", open + 7, end);
  if (gt == npos) return {};
  size_t close = find_within(text, "</rdf:li>", gt + 1, end);
  if (close == npos) return {};
  return {gt + 1, close};
}

// Keywords from the last rdf:Bag inside <dc:subject>...</dc:subject>. Returns
// false when the element form does not apply (then the attribute form is tried).
bool read_subject_element(std::string_view text, std::vector<std::string>& keywords) {
  constexpr std::string_view kBag = "<rdf:Bag>";
  size_t region_begin = text.find("<dc:subject>");
  if (region_begin == npos) return false;
  size_t region_end = find_from(text, "</dc:subject>", region_begin);
  if (region_end == npos) return false;

  size_t bag = find_within(text, kBag, region_begin, region_end);
  if (bag == npos || bag + kBag.size() == region_end) return false;
  while (true) {
    size_t next = find_within(text, kBag, bag + kBag.size(), region_end);
    if (next == npos) break;
    bag = next;
    if (bag + kBag.size() == region_end) return false;
  }
  size_t items_begin = bag + kBag.size();
  size_t items_end = find_within(text, "</rdf:Bag>", items_begin, region_end);
  if (items_end == npos) return false;

  size_t cursor = items_begin;
  while (cursor < items_end) {
    Span item = find_list_item(text, cursor, items_end);
    if (!item.found()) break;
    std::string_view value = trim_white_space(text.substr(item.begin, item.end - item.begin));
    if (!value.empty()) keywords.push_back(decode_entities(value));
    cursor = item.end + std::string_view("</rdf:li>").size();
  }
  return true;
}

void read_subject_attribute(std::string_view text, std::vector<std::string>& keywords) {
  constexpr std::string_view kAttribute = "dc:subject=\"";
  size_t at = text.find(kAttribute);
  if (at == npos) return;
  size_t begin = at + kAttribute.size();
  size_t quote = text.find('"', begin);
  if (quote == npos) return;
  for (const std::string& piece : split_keyword_list(text.substr(begin, quote - begin))) {
    keywords.push_back(decode_entities(piece));
  }
}

struct PropertyRow {
  std::string_view element;
  std::string_view key;
};

constexpr std::array<PropertyRow, 22> kProperties{{
    {"xmp:CreateDate", "CreateDate"},
    {"xmp:ModifyDate", "ModifyDate"},
    {"xmp:CreatorTool", "CreatorTool"},
    {"xmp:UserComment", "UserComment"},
    {"dc:title", "Title"},
    {"dc:description", "Description"},
    {"dc:rights", "Rights"},
    {"photoshop:Headline", "Headline"},
    {"photoshop:Caption", "Caption-Abstract"},
    {"photoshop:CaptionWriter", "CaptionWriter"},
    {"photoshop:City", "City"},
    {"photoshop:State", "State"},
    {"photoshop:Country", "Country"},
    {"photoshop:Credit", "Credit"},
    {"photoshop:Source", "Source"},
    {"tiff:Make", "Make"},
    {"tiff:Model", "Model"},
    {"tiff:Orientation", "Orientation"},
    {"exif:ExposureTime", "ExposureTime"},
    {"exif:FNumber", "FNumber"},
    {"exif:ISOSpeedRating", "ISOSpeedRating"},
    {"exif:FocalLength", "FocalLength"},
}};

// The first item of an rdf:Alt inside `content`, or `content` itself when the
// content holds no complete Alt with an item.
std::string_view unwrap_alt(std::string_view content) {
  constexpr std::string_view kOpen = "<rdf:Alt>";
  size_t open = content.find(kOpen);
  size_t close = content.find("</rdf:Alt>");
  if (open == npos || close == npos || close < open + kOpen.size()) return content;
  Span item = find_list_item(content, open + kOpen.size(), close);
  if (!item.found()) return content;
  return content.substr(item.begin, item.end - item.begin);
}

void read_property(std::string_view text, const PropertyRow& row, TextMap& properties) {
  std::string attribute = std::string(row.element) + "=\"";
  if (size_t at = text.find(attribute); at != npos) {
    size_t begin = at + attribute.size();
    size_t quote = text.find('"', begin);
    if (quote != npos && quote > begin) {
      properties[std::string(row.key)] = decode_entities(text.substr(begin, quote - begin));
    }
  }

  std::string open = "<" + std::string(row.element) + ">";
  std::string close = "</" + std::string(row.element) + ">";
  size_t at = text.find(open);
  if (at == npos) return;
  size_t begin = at + open.size();
  size_t end = text.find(close, begin);
  if (end == npos) return;
  std::string_view value = trim_white_space(unwrap_alt(text.substr(begin, end - begin)));
  if (!value.empty()) properties[std::string(row.key)] = decode_entities(value);
}

// The first item of dc:creator's rdf:Seq.
void read_creator(std::string_view text, TextMap& properties) {
  constexpr std::string_view kOpen = "<dc:creator>";
  size_t at = text.find(kOpen);
  if (at == npos) return;
  size_t begin = at + kOpen.size();
  size_t end = text.find("</dc:creator>", begin);
  if (end == npos) return;
  size_t seq = find_within(text, "<rdf:Seq>", begin, end);
  if (seq == npos) return;
  Span item = find_list_item(text, seq + std::string_view("<rdf:Seq>").size(), end);
  if (!item.found()) return;
  std::string_view value = trim_white_space(text.substr(item.begin, item.end - item.begin));
  if (!value.empty()) properties["Creator"] = decode_entities(value);
}

}  // namespace

XmpContent parse_xmp(std::string_view packet) {
  // Valid UTF-8 (nearly every packet) is searched where it lies.
  std::string repaired;
  std::string_view text = packet;
  if (!is_valid_utf8(packet)) {
    repaired = utf8_lossy(packet);
    text = repaired;
  }
  XmpContent content;
  if (!read_subject_element(text, content.keywords) || content.keywords.empty()) {
    content.keywords.clear();
    read_subject_attribute(text, content.keywords);
  }
  for (const PropertyRow& row : kProperties) read_property(text, row, content.properties);
  read_creator(text, content.properties);
  return content;
}

}  // namespace velunari
