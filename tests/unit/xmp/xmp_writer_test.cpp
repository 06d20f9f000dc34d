/*
 * Checks the packet build_xmp_packet writes for an ImageMetadata record, and the escaping it
 * needs. Exact comparisons set an expected body between kHead and kTail, so a change to the
 * writer's frame must be repeated in those two constants. Other tests read the packet back with
 * parse_xmp or hand it to xmllint, which catches malformed output that our own lenient reader
 * would accept. The random test at the end combines awkward characters across several properties
 * at once.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>

#include "velunari/xmp.h"

namespace velunari {
namespace {

// The namespace declarations are part of the frame and are written even for an empty record, in
// this order.
const std::string kHead =
    "<?xpacket begin=\"\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\" x:xmptk=\"velunari\">"
    "<rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
    "xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\" "
    "xmlns:tiff=\"http://ns.adobe.com/tiff/1.0/\">";
// The writer's own CreatorTool comes after the record's properties. It is fixed, which is why a
// record with CreatorTool set to "other" is expected to add nothing.
const std::string kTail =
    "<xmp:CreatorTool>velunari</xmp:CreatorTool></rdf:Description></rdf:RDF></x:xmpmeta>"
    "<?xpacket end=\"w\"?>";

// Well-formedness checked by an independent XML parser.
bool well_formed(const std::string& packet) {
  // The process id keeps test processes running side by side apart, and the counter does the same
  // for calls within one process.
  static int counter = 0;
  auto path = std::filesystem::temp_directory_path() /
              ("xmp_wf_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".xml");
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before xmllint opens it.
  std::ofstream(path, std::ios::binary) << packet;
  // The status is also nonzero when xmllint cannot be run, so these tests need it on the PATH; its
  // messages are discarded.
  int status = std::system(("xmllint --noout '" + path.string() + "' 2>/dev/null").c_str());
  std::filesystem::remove(path);
  return status == 0;
}

// Callers pass whole start tags, closing bracket included, so that a longer element name is not
// counted as well.
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(BuildXmpPacket, EmptyRecordIsTheFixedFrame) {
  std::string packet = build_xmp_packet(ImageMetadata{});
  EXPECT_EQ(packet, kHead + kTail);
  EXPECT_TRUE(well_formed(packet));
}

// The keyword list takes precedence over the Subject text, whose x and y do not appear. Its
// entries are only escaped: the empty one and the spaces around c survive, whereas a Subject
// string is split, trimmed and rid of empty parts.
TEST(BuildXmpPacket, KeywordsAreEscapedAndKeptAsGiven) {
  ImageMetadata record;
  record.keywords = {"a & b", "", " c "};
  record.xmp["Subject"] = "x,y";
  EXPECT_EQ(build_xmp_packet(record),
            kHead +
                "<dc:subject><rdf:Bag><rdf:li>a &amp; b</rdf:li><rdf:li></rdf:li><rdf:li> c </rdf:li>"
                "</rdf:Bag></dc:subject>" +
                kTail);
}

TEST(BuildXmpPacket, GoldenSinglePropertyForms) {
  struct Case {
    const char* map;
    const char* key;
    const char* value;
    std::string body;
  };
  // An empty body means that the key writes nothing from that map: Headline is written from xmp
  // but not from iptc. Several keys can share an element, as Byline and Creator both become
  // dc:creator. A Subject holding only separators still writes an empty bag.
  const std::vector<Case> cases = {
      {"xmp", "Subject", " x , ,y",
       "<dc:subject><rdf:Bag><rdf:li>x</rdf:li><rdf:li>y</rdf:li></rdf:Bag></dc:subject>"},
      {"xmp", "Subject", " , ", "<dc:subject><rdf:Bag></rdf:Bag></dc:subject>"},
      {"xmp", "Keywords", "a,b", "<xmp:Keywords>a,b</xmp:Keywords>"},
      {"xmp", "Title", "say \"hi\" 'x'",
       "<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">say &quot;hi&quot; &apos;x&apos;</rdf:li></rdf:Alt>"
       "</dc:title>"},
      {"xmp", "CreateDate", "2024-05-01T10:20:30+02:00",
       "<xmp:CreateDate>2024-05-01T10:20:30+02:00</xmp:CreateDate>"},
      {"xmp", "Creator", "Ann", "<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li></rdf:Seq></dc:creator>"},
      {"xmp", "Caption-Abstract", "C", "<photoshop:Caption>C</photoshop:Caption>"},
      {"xmp", "Orientation", "6", "<tiff:Orientation>6</tiff:Orientation>"},
      {"xmp", "CreatorTool", "other", ""},
      {"xmp", "City", "Paris", ""},
      {"iptc", "Copyright", "C",
       "<dc:rights><rdf:Alt><rdf:li xml:lang=\"x-default\">C</rdf:li></rdf:Alt></dc:rights>"},
      {"iptc", "Byline", "B", "<dc:creator><rdf:Seq><rdf:li>B</rdf:li></rdf:Seq></dc:creator>"},
      {"iptc", "Caption", "D",
       "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">D</rdf:li></rdf:Alt></dc:description>"},
      {"iptc", "Headline", "H", ""},
      {"iptc", "Keywords", "k", ""},
  };
  for (const auto& c : cases) {
    ImageMetadata record;
    (std::string(c.map) == "xmp" ? record.xmp : record.iptc)[c.key] = c.value;
    EXPECT_EQ(build_xmp_packet(record), kHead + c.body + kTail) << c.map << " " << c.key;
  }
}

TEST(BuildXmpPacket, FirstSourceWins) {
  ImageMetadata record;
  record.iptc["Title"] = "T1";
  record.xmp["Title"] = "T2";
  record.iptc["Description"] = "D1";
  record.xmp["Description"] = "D2";
  std::string packet = build_xmp_packet(record);
  EXPECT_EQ(count(packet, "<dc:title>"), 1u);
  EXPECT_NE(packet.find(">T1<"), std::string::npos);
  EXPECT_EQ(packet.find("T2"), std::string::npos);
  EXPECT_EQ(count(packet, "<dc:description>"), 1u);
  EXPECT_EQ(packet.find("D2"), std::string::npos);

  ImageMetadata both;
  both.iptc["Rights"] = "R";
  both.iptc["Copyright"] = "C";
  packet = build_xmp_packet(both);
  EXPECT_EQ(count(packet, "<dc:rights>"), 1u);
}

// The record the bridge writes: one of each property, whatever the maps' order.
TEST(BuildXmpPacket, BridgeRecordReadsBack) {
  ImageMetadata record;
  record.keywords = {"sun & sea", "beach"};
  record.iptc["Keywords"] = "sun & sea,beach";
  record.iptc["Title"] = "Salt & pepper";
  record.iptc["Headline"] = "Salt & pepper";
  record.iptc["Description"] = "A <b> \"quoted\" it's";
  record.xmp["Subject"] = "sun & sea,beach";
  record.xmp["Keywords"] = "sun & sea,beach";
  record.xmp["Headline"] = "Salt & pepper";
  record.xmp["Title"] = "Salt & pepper";
  record.xmp["Caption-Abstract"] = "A <b> \"quoted\" it's";
  record.xmp["Description"] = "A <b> \"quoted\" it's";
  record.xmp["UserComment"] = "{\"method\":0,\"termforgebox\":\"Vornak\"}";
  std::string packet = build_xmp_packet(record);
  EXPECT_TRUE(well_formed(packet));
  for (const char* element : {"<dc:subject>", "<dc:title>", "<dc:description>", "<xmp:Keywords>",
                              "<photoshop:Headline>", "<photoshop:Caption>", "<xmp:UserComment>"}) {
    EXPECT_EQ(count(packet, element), 1u) << element;
  }

  XmpContent back = parse_xmp(packet);
  EXPECT_EQ(back.keywords, record.keywords);
  std::map<std::string, std::string> props(back.properties.begin(), back.properties.end());
  // Subject and Keywords are missing here on purpose: dc:subject comes back through back.keywords,
  // and the reader reports no property for xmp:Keywords. CreatorTool was not in the record but
  // comes from the frame.
  EXPECT_EQ(props, (std::map<std::string, std::string>{
                       {"Title", "Salt & pepper"},
                       {"Headline", "Salt & pepper"},
                       {"Description", "A <b> \"quoted\" it's"},
                       {"Caption-Abstract", "A <b> \"quoted\" it's"},
                       {"UserComment", "{\"method\":0,\"termforgebox\":\"Vornak\"}"},
                       {"CreatorTool", "velunari"},
                   }));

  // A packet rebuilt from what was read comes out with the same text.
  ImageMetadata again;
  again.keywords = back.keywords;
  // The properties now all come from the xmp map, where the first packet took its title and
  // description from iptc. The CreatorTool read back is not written a second time.
  again.xmp = back.properties;
  std::string rebuilt = build_xmp_packet(again);
  XmpContent twice = parse_xmp(rebuilt);
  EXPECT_EQ(twice.keywords, back.keywords);
  EXPECT_EQ((std::map<std::string, std::string>(twice.properties.begin(), twice.properties.end())), props);
}

TEST(BuildXmpPacket, ReaderRoundTripOfIptcRecord) {
  ImageMetadata record;
  record.keywords = {"a", "b"};
  record.iptc["Title"] = "T";
  record.iptc["Description"] = "D";
  XmpContent back = parse_xmp(build_xmp_packet(record));
  EXPECT_EQ(back.keywords, (std::vector<std::string>{"a", "b"}));
  std::map<std::string, std::string> props(back.properties.begin(), back.properties.end());
  EXPECT_EQ(props, (std::map<std::string, std::string>{
                       {"Title", "T"}, {"Description", "D"}, {"CreatorTool", "velunari"}}));
}

TEST(EscapeXml, EntitiesAndForbiddenCharacters) {
  EXPECT_EQ(escape_xml("&<>\"'"), "&amp;&lt;&gt;&quot;&apos;");
  // The length of 10 is given because the string would otherwise end at the embedded NUL. The
  // final c stands apart so that it is not read as part of the escape \x1F.
  EXPECT_EQ(escape_xml(std::string("a\0b\x01\x08\x0B\x0C\x0E\x1F"
                                   "c",
                                   10)),
            "abc");
  EXPECT_EQ(escape_xml("tab\tlf\ncr\r"), "tab\tlf\ncr\r");
  // U+FFFE and U+FFFF are dropped, as XML 1.0 forbids them, while their neighbour U+FFFD is kept.
  EXPECT_EQ(escape_xml("x\xEF\xBF\xBEy\xEF\xBF\xBFz\xEF\xBF\xBD"), "xyz\xEF\xBF\xBD");
  EXPECT_EQ(escape_xml("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
            "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80");
}

// Any text, control characters included, gives a packet an XML parser accepts.
TEST(BuildXmpPacket, RandomValuesStayWellFormed) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(12345);
  // The NUL is built by length, since a plain "\0" literal would give an empty string. Pieces such
  // as "]]>" and "&amp;" test sequences that already mean something in XML.
  const std::vector<std::string> alphabet = {"a",
                                             "&",
                                             "<",
                                             ">",
                                             "\"",
                                             "'",
                                             std::string(1, '\0'),
                                             "\x01",
                                             "\x1F",
                                             "\t",
                                             "\n",
                                             "\xEF\xBF\xBE",
                                             "\xEF\xBF\xBF",
                                             "\xC3\xA9",
                                             "]]>",
                                             "&amp;",
                                             "<?",
                                             "-->"};
  for (int round = 0; round < 5; ++round) {
    auto text = [&] {
      std::string s;
      for (int i = 0; i < 40; ++i) s += alphabet[random() % alphabet.size()];
      return s;
    };
    ImageMetadata record;
    record.keywords = {text(), text()};
    record.iptc["Title"] = text();
    record.iptc["Description"] = text();
    record.xmp["Headline"] = text();
    record.xmp["UserComment"] = text();
    record.xmp["Keywords"] = text();
    record.xmp["Caption-Abstract"] = text();
    EXPECT_TRUE(well_formed(build_xmp_packet(record))) << round;
  }
}

}  // namespace
}  // namespace velunari
