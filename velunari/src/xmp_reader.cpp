// The XMP reader finds tags by plain text search; it never builds a tree.
// Every search is bounded by the end of the region it belongs to, so a list
// item is never taken from behind its list's closing tag. The first place of
// each property's tag and attribute is found in one pass over the packet
// (every one of them holds a colon), not by one search of the packet each.
#include <array>
#include <cstring>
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

// The elements whose first tag or attribute the pass looks for: the
// properties, then dc:subject and dc:creator.
constexpr size_t kSubjectRow = kProperties.size();
constexpr size_t kCreatorRow = kProperties.size() + 1;
constexpr size_t kIndexedRows = kProperties.size() + 2;

struct IndexedElement {
  std::string_view name;
  size_t colon;  // where its colon stands in `name`
};

constexpr std::array<IndexedElement, kIndexedRows> kIndexedElements = [] {
  std::array<IndexedElement, kIndexedRows> elements{};
  for (size_t row = 0; row < kProperties.size(); ++row) elements[row].name = kProperties[row].element;
  elements[kSubjectRow].name = "dc:subject";
  elements[kCreatorRow].name = "dc:creator";
  for (auto& element : elements) element.colon = element.name.find(':');
  return elements;
}();

// The characters that stand right after the colon of an indexed element,
// so that the many other colons (rdf:li above all) are passed at a glance.
constexpr std::array<bool, 256> kAfterColon = [] {
  std::array<bool, 256> after{};
  for (const auto& element : kIndexedElements)
    after[static_cast<unsigned char>(element.name[element.colon + 1])] = true;
  return after;
}();

// Where "<element>" and `element="` first occur in a packet, for each
// indexed element (npos where they do not).
struct TagIndex {
  std::array<size_t, kIndexedRows> tag;
  std::array<size_t, kIndexedRows> attribute;
};

// Every occurrence of "<p:name>" or `p:name="` has its colon right behind
// p, so the colons of the packet are the only places to look at: the first
// colon that completes a form gives its first occurrence, as a search of the
// packet for that form would.
TagIndex index_tags(std::string_view text) {
  TagIndex index;
  index.tag.fill(npos);
  index.attribute.fill(npos);
  if (text.empty()) return index;  // memchr takes no null pointer, even for no bytes
  size_t missing = 2 * kIndexedRows;
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  for (const char* colon = begin; missing > 0;) {
    colon = static_cast<const char*>(std::memchr(colon, ':', static_cast<size_t>(end - colon)));
    if (colon == nullptr) break;
    const size_t at = static_cast<size_t>(colon - begin);
    ++colon;
    if (colon == end || !kAfterColon[static_cast<unsigned char>(*colon)]) continue;
    for (size_t row = 0; row < kIndexedRows; ++row) {
      const std::string_view element = kIndexedElements[row].name;
      const size_t prefix = kIndexedElements[row].colon;
      if (at < prefix || text[at - 1] != element[prefix - 1] || text[at + 1] != element[prefix + 1] ||
          text.compare(at - prefix, element.size(), element) != 0)
        continue;
      const size_t start = at - prefix;
      const size_t after = start + element.size();
      if (index.attribute[row] == npos && text.compare(after, 2, "=\"") == 0) {
        index.attribute[row] = start;
        --missing;
      }
      if (index.tag[row] == npos && start > 0 && text[start - 1] == '<' && after < text.size() &&
          text[after] == '>') {
        index.tag[row] = start - 1;
        --missing;
      }
    }
  }
  return index;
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
bool read_subject_element(std::string_view text, const TagIndex& index, std::vector<std::string>& keywords) {
  constexpr std::string_view kBag = "<rdf:Bag>";
  size_t region_begin = index.tag[kSubjectRow];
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

void read_subject_attribute(std::string_view text, const TagIndex& index,
                            std::vector<std::string>& keywords) {
  constexpr std::string_view kAttribute = "dc:subject=\"";
  size_t at = index.attribute[kSubjectRow];
  if (at == npos) return;
  size_t begin = at + kAttribute.size();
  size_t quote = text.find('"', begin);
  if (quote == npos) return;
  for (const std::string& piece : split_keyword_list(text.substr(begin, quote - begin))) {
    keywords.push_back(decode_entities(piece));
  }
}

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

void read_property(std::string_view text, const TagIndex& index, size_t index_row, TextMap& properties) {
  const PropertyRow& row = kProperties[index_row];
  if (size_t at = index.attribute[index_row]; at != npos) {
    size_t begin = at + row.element.size() + 2;
    size_t quote = text.find('"', begin);
    if (quote != npos && quote > begin) {
      properties[std::string(row.key)] = decode_entities(text.substr(begin, quote - begin));
    }
  }

  std::string close = "</" + std::string(row.element) + ">";
  size_t at = index.tag[index_row];
  if (at == npos) return;
  size_t begin = at + row.element.size() + 2;
  size_t end = text.find(close, begin);
  if (end == npos) return;
  std::string_view value = trim_white_space(unwrap_alt(text.substr(begin, end - begin)));
  if (!value.empty()) properties[std::string(row.key)] = decode_entities(value);
}

// The first item of dc:creator's rdf:Seq.
void read_creator(std::string_view text, const TagIndex& index, TextMap& properties) {
  constexpr std::string_view kOpen = "<dc:creator>";
  size_t at = index.tag[kCreatorRow];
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
  const TagIndex index = index_tags(text);
  if (!read_subject_element(text, index, content.keywords) || content.keywords.empty()) {
    content.keywords.clear();
    read_subject_attribute(text, index, content.keywords);
  }
  for (size_t row = 0; row < kProperties.size(); ++row) read_property(text, index, row, content.properties);
  read_creator(text, index, content.properties);
  return content;
}

}  // namespace velunari
