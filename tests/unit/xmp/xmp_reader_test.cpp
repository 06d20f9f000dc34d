/*
 * Checks what parse_xmp makes of a packet: a list of keywords and a map of named properties. The
 * tables pair a packet, usually a short body framed by wrap, with its complete expected result, so
 * a surplus entry fails as surely as a missing one. Together the rows describe a search for
 * literal tags and attributes, not a namespace-aware XML parse: broken packets still give results,
 * and the first occurrence of a form counts. Property maps pass through sorted before they are
 * compared.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "velunari/xmp.h"

namespace velunari {
namespace {

using Keywords = std::vector<std::string>;
using Props = std::map<std::string, std::string>;

// Copies into an ordered map, so that the comparison does not depend on the order in which TextMap
// hands out its entries.
Props sorted(const TextMap& map) { return Props(map.begin(), map.end()); }

// The frame declares no namespaces; the results hold because prefixes such as dc: and tiff: are
// matched as written. The body goes in unchecked, which lets a case leave a tag open or close it
// too early.
std::string wrap(const std::string& body) {
  return "<x:xmpmeta><rdf:RDF><rdf:Description>" + body + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

// One row of the keyword table. The expected list is compared as a vector, so both order and
// duplicates count.
struct KeywordCase {
  const char* name;
  std::string packet;
  Keywords expected;
};

TEST(ParseXmpKeywords, ElementAndAttributeForms) {
  // The last rdf:Bag inside dc:subject supplies the items, trimmed and without empty ones. If it
  // yields none, the attribute form is split at commas: " a, b ,, c" gives a, b, c. Items are
  // never completed from beyond the bag, so an open second item is dropped even though a closing
  // rdf:li follows later. References are decoded in one pass: &amp;lt; becomes &lt; and stops
  // there.
  const std::vector<KeywordCase> cases = {
      {"bag items trimmed, empty item dropped",
       wrap("<dc:subject><rdf:Bag><rdf:li> a "
            "</rdf:li><rdf:li></rdf:li><rdf:li>b</rdf:li></rdf:Bag></dc:subject>"),
       {"a", "b"}},
      {"li with attributes",
       wrap("<dc:subject><rdf:Bag><rdf:li xml:lang=\"en\">a</rdf:li></rdf:Bag></dc:subject>"),
       {"a"}},
      {"only the last bag counts",
       wrap("<dc:subject><rdf:Bag><rdf:li>x</rdf:li></rdf:Bag><rdf:Bag><rdf:li>y</rdf:li></rdf:Bag></"
            "dc:subject>"),
       {"y"}},
      {"seq gives nothing", wrap("<dc:subject><rdf:Seq><rdf:li>a</rdf:li></rdf:Seq></dc:subject>"), {}},
      {"attribute form", wrap("<rdf:Description dc:subject=\" a, b ,, c\"/>"), {"a", "b", "c"}},
      {"bag without end falls back to attribute",
       wrap("<dc:subject><rdf:Bag><rdf:li>a</rdf:li></dc:subject><x dc:subject=\"q\"/>"),
       {"q"}},
      {"empty bag falls back to attribute",
       wrap("<dc:subject><rdf:Bag></rdf:Bag></dc:subject><x dc:subject=\"q\"/>"),
       {"q"}},
      {"bag ending at region end", wrap("<dc:subject><rdf:Bag></dc:subject>"), {}},
      {"entities decoded once",
       wrap("<dc:subject><rdf:Bag><rdf:li>&lt;</rdf:li><rdf:li>&amp;lt;</rdf:li>"
            "</rdf:Bag></dc:subject>"),
       {"<", "&lt;"}},
      {"item never taken from behind the list",
       wrap("<dc:subject><rdf:Bag><rdf:li>a</rdf:li></rdf:Bag></dc:subject><dc:title><rdf:Alt>"
            "<rdf:li>T</rdf:li></rdf:Alt></dc:title>"),
       {"a"}},
      {"open item at list end is not completed from outside",
       wrap("<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>b</rdf:Bag></dc:subject><rdf:li>z</rdf:li>"),
       {"a"}},
      {"duplicates kept",
       wrap("<dc:subject><rdf:Bag><rdf:li>a</rdf:li><rdf:li>a</rdf:li></rdf:Bag></dc:subject>"),
       {"a", "a"}},
      {"nothing", "<x/>", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_xmp(c.packet).keywords, c.expected) << c.name;
  }
}

// The expected keys are the names the reader reports, which can differ from those in the XML:
// photoshop:Caption comes back as Caption-Abstract. An empty map asserts that no property was
// found.
struct PropertyCase {
  const char* name;
  std::string packet;
  Props expected;
};

TEST(ParseXmpProperties, Table) {
  // An element beats an attribute, so tiff:Make is B and not A. Element text is trimmed, an
  // attribute keeps its spaces, and an empty attribute counts as absent. An rdf:Alt gives its
  // first item whatever the language, or the raw content with its tags when it has no item. The
  // creator is taken from an rdf:Seq; the same item in an rdf:Bag gives nothing.
  const std::vector<PropertyCase> cases = {
      {"alt first item x-default",
       wrap("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">T</rdf:li><rdf:li xml:lang=\"de\">U</rdf:li>"
            "</rdf:Alt></dc:title>"),
       {{"Title", "T"}}},
      {"alt first item whatever its language",
       wrap("<dc:title><rdf:Alt><rdf:li xml:lang=\"de\">U</rdf:li><rdf:li xml:lang=\"x-default\">T</rdf:li>"
            "</rdf:Alt></dc:title>"),
       {{"Title", "U"}}},
      {"element trimmed", wrap("<photoshop:Headline>  H  </photoshop:Headline>"), {{"Headline", "H"}}},
      {"attribute untrimmed", wrap("<rdf:Description photoshop:City=\" Paris \"/>"), {{"City", " Paris "}}},
      {"element wins over attribute",
       wrap("<rdf:Description tiff:Make=\"A\"><tiff:Make>B</tiff:Make>"),
       {{"Make", "B"}}},
      {"empty attribute ignored", wrap("<rdf:Description tiff:Model=\"\"/>"), {}},
      {"missing closing tag", wrap("<dc:rights><rdf:Alt><rdf:li>R</rdf:li></rdf:Alt>"), {}},
      {"seq kept with its tags",
       wrap("<photoshop:Source><rdf:Seq><rdf:li>S</rdf:li></rdf:Seq></photoshop:Source>"),
       {{"Source", "<rdf:Seq><rdf:li>S</rdf:li></rdf:Seq>"}}},
      {"alt without an item gives the whole content",
       wrap("<dc:description><rdf:Alt></rdf:Alt></dc:description>"),
       {{"Description", "<rdf:Alt></rdf:Alt>"}}},
      {"alt closing before opening",
       wrap("<dc:description></rdf:Alt>x<rdf:Alt></dc:description>"),
       {{"Description", "</rdf:Alt>x<rdf:Alt>"}}},
      {"caption and caption writer apart",
       wrap("<photoshop:Caption>C</photoshop:Caption><photoshop:CaptionWriter>W</photoshop:CaptionWriter>"),
       {{"Caption-Abstract", "C"}, {"CaptionWriter", "W"}}},
      {"entity in title",
       wrap("<dc:title><rdf:Alt><rdf:li>Salt &amp; pepper</rdf:li></rdf:Alt></dc:title>"),
       {{"Title", "Salt & pepper"}}},
      {"escaped ampersand then quot",
       wrap("<xmp:UserComment>&amp;quot;</xmp:UserComment>"),
       {{"UserComment", "&quot;"}}},
      {"unknown references stay",
       wrap("<xmp:UserComment>&#38; &nbsp; &quot;&apos;&gt;</xmp:UserComment>"),
       {{"UserComment", "&#38; &nbsp; \"'>"}}},
      {"creator first of seq",
       wrap("<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>"),
       {{"Creator", "Ann"}}},
      {"creator in bag", wrap("<dc:creator><rdf:Bag><rdf:li>Ann</rdf:li></rdf:Bag></dc:creator>"), {}},
      {"every simple property",
       wrap("<xmp:CreateDate>1</xmp:CreateDate><xmp:ModifyDate>2</xmp:ModifyDate>"
            "<xmp:CreatorTool>3</xmp:CreatorTool><photoshop:State>4</photoshop:State>"
            "<photoshop:Country>5</photoshop:Country><photoshop:Credit>6</photoshop:Credit>"
            "<tiff:Orientation>7</tiff:Orientation><exif:ExposureTime>8</exif:ExposureTime>"
            "<exif:FNumber>9</exif:FNumber><exif:ISOSpeedRating>10</exif:ISOSpeedRating>"
            "<exif:FocalLength>11</exif:FocalLength>"),
       {{"CreateDate", "1"},
        {"ModifyDate", "2"},
        {"CreatorTool", "3"},
        {"State", "4"},
        {"Country", "5"},
        {"Credit", "6"},
        {"Orientation", "7"},
        {"ExposureTime", "8"},
        {"FNumber", "9"},
        {"ISOSpeedRating", "10"},
        {"FocalLength", "11"}}},
      {"other prefixes match nothing", wrap("<dcx:title>T</dcx:title><ns1:Headline>H</ns1:Headline>"), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(parse_xmp(c.packet).properties), c.expected) << c.name;
  }
}

// Each form is found where a plain search of the packet first meets it,
// wherever its colon stands: at the packet's edges, inside other text, next
// to longer names.
TEST(ParseXmpProperties, FirstOccurrenceOfEachFormAsAPlainSearch) {
  // The attribute form is a bare text match: xtiff:Model="M" gives Model because tiff:Model="
  // occurs inside it. A longer name does not match, so dc:titles is not a title. In the last row
  // the element's C replaces the earlier attribute's A, and the CaptionWriter tag in between is
  // not mistaken for Caption.
  const std::vector<PropertyCase> cases = {
      {"first tag wins", wrap("<dc:rights>A</dc:rights><dc:rights>B</dc:rights>"), {{"Rights", "A"}}},
      {"first attribute wins", wrap("<x tiff:Make=\"A\"/><x tiff:Make=\"B\"/>"), {{"Make", "A"}}},
      {"attribute met inside text", wrap("<x:note>photoshop:City=\"Q\"</x:note>"), {{"City", "Q"}}},
      {"attribute behind a longer prefix", wrap("<x xtiff:Model=\"M\"/>"), {{"Model", "M"}}},
      {"longer names are other elements",
       wrap("<dc:titles>x</dc:titles><x dc:title2=\"y\"/><xmp:CreateDates>z</xmp:CreateDates>"),
       {}},
      {"name cut by the packet's end", "<x/>photoshop:Headline", {}},
      {"attribute without its quote at the end", "photoshop:City=", {}},
      {"tag at the very start", "<photoshop:Credit>C</photoshop:Credit>", {{"Credit", "C"}}},
      {"colons everywhere else",
       ":<rdf:li>a:b</rdf:li>::<dc::title>t</dc::title>: <ns:Headline>h</ns:Headline>:",
       {}},
      {"a later writer's tag after an earlier attribute",
       wrap("<x photoshop:Caption=\"A\"/><photoshop:CaptionWriter>W</photoshop:CaptionWriter>"
            "<photoshop:Caption>C</photoshop:Caption>"),
       {{"Caption-Abstract", "C"}, {"CaptionWriter", "W"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sorted(parse_xmp(c.packet).properties), c.expected) << c.name;
  }
  // The list elements are found the same way: the attribute form in text
  // ahead of the tag, and the first of two tags.
  EXPECT_EQ(
      parse_xmp(wrap("<x:n>dc:subject=\"q\"</x:n><dc:subject><rdf:Bag></rdf:Bag></dc:subject>")).keywords,
      (Keywords{"q"}));
  EXPECT_EQ(sorted(parse_xmp(wrap("<dc:creator><rdf:Seq><rdf:li>A</rdf:li></rdf:Seq></dc:creator>"
                                  "<dc:creator><rdf:Seq><rdf:li>B</rdf:li></rdf:Seq></dc:creator>"))
                       .properties),
            (Props{{"Creator", "A"}}));
}

// One byte that is not UTF-8 does not cost the property: 0xFF becomes U+FFFD (EF BF BD) and the
// text around it stays.
TEST(ParseXmp, InvalidUtf8BecomesReplacementCharacter) {
  // The literal is split before the b because a hex escape takes in every hex digit after it, so
  // \xFFb would be a single escape.
  auto content =
      parse_xmp(wrap("<photoshop:City>a\xFF"
                     "b</photoshop:City>"));
  EXPECT_EQ(sorted(content.properties), (Props{{"City",
                                                "a\xEF\xBF\xBD"
                                                "b"}}));
}

}  // namespace
}  // namespace velunari
