// Which properties of an old packet a new one carries over, and how.
#include <expat.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velunari/xmp.h"

namespace velunari {
namespace {

// The input is written with single quotes, while the carried text has double ones. An expected
// string can therefore not be met by copying the old bytes through.
const std::string kRdf = "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'";

// The descriptions go in as they are, without escaping or balancing, so a case can pass broken XML
// and still get a complete wrapper around it.
std::string packet(const std::string& descriptions) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF " +
         kRdf + ">" + descriptions + "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// A packet whose meta element and rdf:RDF have prefixes of their own, one
// Description holding `properties`.
std::string other_prefixes(const std::string& properties) {
  // rdf: is not bound in here; properties may use p: and r:. A test that writes rdf: inside would
  // check an unbound prefix instead of the packet's own ones.
  return "<m:xmpmeta xmlns:m='adobe:ns:meta/'><r:RDF xmlns:r='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<r:Description r:about='' xmlns:p='urn:p'>" +
         properties + "</r:Description></r:RDF></m:xmpmeta>";
}

// `depth` nested elements.
std::string nested(int depth) {
  // The start tags all come before the end tags, so nested(2) is one p:n inside another, not two
  // side by side. The caller has to bind p:.
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<p:n>";
  for (int i = 0; i < depth; ++i) s += "</p:n>";
  return s;
}

// The set names what the new packet writes itself, as pairs of namespace URI and local name. With
// a title given that is dc:title, and CreatorTool is in it as well although no record sets it; old
// properties in the set are not carried as they stand.
std::set<std::pair<std::string, std::string>> written_title() {
  ImageMetadata record;
  record.xmp["Title"] = "T";
  return xmp_written_properties(record);
}

TEST(CarriedXmp, WrittenPropertiesAreTheTableTargets) {
  ImageMetadata record;
  record.keywords = {"a"};
  record.iptc["Description"] = "D";
  record.xmp["Headline"] = "H";
  // A key without a target among the written properties stays out of the set. If City were listed
  // here, an old photoshop:City would be dropped and nothing written in its place.
  record.xmp["City"] = "not written";
  EXPECT_EQ(xmp_written_properties(record), (std::set<std::pair<std::string, std::string>>{
                                                {"http://ns.adobe.com/xap/1.0/", "CreatorTool"},
                                                {"http://purl.org/dc/elements/1.1/", "subject"},
                                                {"http://purl.org/dc/elements/1.1/", "description"},
                                                {"http://ns.adobe.com/photoshop/1.0/", "Headline"}}));
}

TEST(CarriedXmp, Cases) {
  struct Case {
    const char* name;
    std::string old_packet;
    // The whole Description expected, or an empty string where nothing is carried, be it that the
    // packet is refused or that no property is left.
    std::string carried;
  };
  // The start tag is left open so that a case can add its own declarations and attributes before
  // closing it.
  const std::string d = "<rdf:Description rdf:about=''";
  // In the first case d:title is left out because its URI and name are in written_title(), and
  // ps:City comes out as photoshop:City, the new packet's prefix for that URI. Prefixes that are
  // no longer used are not declared, and where several are, they stand in order of prefix, not of
  // use. Properties of several Descriptions end up in one. Damage costs the smallest element that
  // holds it, while a document type or too deep nesting costs the whole packet.
  const std::vector<Case> cases = {
      {"written ones left, namespaces by URI, under the new packet's prefix where it binds one",
       packet(d + " xmlns:d='http://purl.org/dc/elements/1.1/' xmlns:ps='http://ns.adobe.com/photoshop/1.0/'>"
                  "<d:title><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li></rdf:Alt></d:title>"
                  "<ps:City>A &amp; B</ps:City></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\">"
       "<photoshop:City>A &amp; B</photoshop:City></rdf:Description>"},
      {"the old xap: prefix of XMP basic becomes xmp:",
       packet(d + " xmlns:xap='http://ns.adobe.com/xap/1.0/' xap:Rating='3'><xap:Label>Red</xap:Label>"
                  "</rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"3\">"
       "<xmp:Label>Red</xmp:Label></rdf:Description>"},
      {"attribute values inside a property re-escaped",
       packet(d + " xmlns:p='urn:p'><p:A rdf:resource='a&amp;b&lt;c&quot;d'/></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A rdf:resource=\"a&amp;b&lt;c&quot;d\"></p:A>"
       "</rdf:Description>"},
      {"attributes re-escaped, rdf and xmlns attributes not properties",
       packet(d + " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4' xmp:Label='a&lt;&quot;b'/>"),
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\""
       " xmp:Label=\"a&lt;&quot;b\"/>"},
      // A parser hands them over as the characters; raw in an attribute they
      // would read as blanks, and a raw carriage return in content as a line
      // feed.
      {"tabs, line feeds and carriage returns stay references where raw ones do not read back",
       packet(d +
              " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Label='a&#xA;b&#x9;c&#xD;d'>"
              "<p:A xmlns:p='urn:p' rdf:resource='x&#xA;y'/><p:B xmlns:p='urn:p'>1&#xD;&#xA;2&#x9;3\n4</p:B>"
              "</rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\""
       " xmp:Label=\"a&#xA;b&#x9;c&#xD;d\"><p:A rdf:resource=\"x&#xA;y\"></p:A><p:B>1&#xD;\n2\t3\n4</p:B>"
       "</rdf:Description>"},
      {"empty-element property and a struct, from two descriptions",
       packet(d +
              " xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'><xmpMM:DerivedFrom rdf:resource='u'/>"
              "</rdf:Description>" +
              d +
              " xmlns:I='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/'><I:CreatorContactInfo "
              "rdf:parseType='Resource'><I:CiEmailWork>a@b</I:CiEmailWork></I:CreatorContactInfo>"
              "</rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:I=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\""
       " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"><xmpMM:DerivedFrom rdf:resource=\"u\">"
       "</xmpMM:DerivedFrom><I:CreatorContactInfo "
       "rdf:parseType=\"Resource\"><I:CiEmailWork>a@b</I:CiEmailWork>"
       "</I:CreatorContactInfo></rdf:Description>"},
      {"one prefix bound to two namespaces: the second gets a fresh prefix",
       packet(d + " xmlns:p='urn:one'><p:A>1</p:A></rdf:Description>" + d +
              " xmlns:p='urn:two'><p:B>2</p:B></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:one\" xmlns:p2=\"urn:two\"><p:A>1</p:A><p2:B>2</p2:B>"
       "</rdf:Description>"},
      {"a property of one name twice: the first holds",
       packet(d + " xmlns:p='urn:one'><p:A>1</p:A></rdf:Description>" + d +
              " xmlns:q='urn:one' q:A='2'><q:A>3</q:A></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:one\"><p:A>1</p:A></rdf:Description>"},
      {"a declaration inside the property goes to the Description",
       packet(d + "><q:Z xmlns:q='urn:q'>z</q:Z></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:q=\"urn:q\"><q:Z>z</q:Z></rdf:Description>"},
      {"rdf:about is kept",
       packet("<rdf:Description rdf:about='uuid:1' xmlns:p='urn:p'><p:A>1</p:A></rdf:Description>"),
       "<rdf:Description rdf:about=\"uuid:1\" xmlns:p=\"urn:p\"><p:A>1</p:A></rdf:Description>"},
      {"a damaged wrapper does not count",
       "<?xpacket begin='\x01' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF " +
           kRdf + ">" + d + " xmlns:p='urn:p'><p:A>1</p:A></rdf:Description></rdf:RDF></x:xmpmeta>",
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A>1</p:A></rdf:Description>"},
      {"a name XML allows and namespaces do not: that property stays out",
       packet(d + " xmlns:p='urn:p'><p:A>1</p:A><p:1bad>2</p:1bad><p:C>3</p:C></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A>1</p:A><p:C>3</p:C></rdf:Description>"},
      {"a start tag that does not parse: that element is skipped, the rest read",
       packet(d + " xmlns:p='urn:p'><p:A>1</p:A><p:TIFF/EPStandardID><rdf:Seq><rdf:li>1</rdf:li></rdf:Seq>"
                  "</p:TIFF/EPStandardID><p:B a='1' a='2'>2</p:B><p:C>3</p:C></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A>1</p:A><p:C>3</p:C></rdf:Description>"},
      {"an undefined entity: the item holding it is skipped",
       packet(d + " xmlns:p='urn:p'><p:A><rdf:Seq><rdf:li>x&nbsp;</rdf:li><rdf:li>y</rdf:li></rdf:Seq></p:A>"
                  "<p:C>3</p:C></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A><rdf:Seq><rdf:li>y</rdf:li></rdf:Seq></p:A>"
       "<p:C>3</p:C></rdf:Description>"},
      {"an end tag left out inside a property: the part left open is skipped",
       packet(d + " xmlns:p='urn:p'><p:A><rdf:Seq><rdf:li>1</rdf:li></p:A><p:C>3</p:C></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A></p:A><p:C>3</p:C></rdf:Description>"},
      {"the Description's end tag left out: it is closed there", packet(d + " xmlns:p='urn:p'><p:A>1</p:A>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A>1</p:A></rdf:Description>"},
      {"cut short: what was complete",
       "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF " + kRdf + ">" + d +
           " xmlns:p='urn:p'><p:A>1</p:A><p:B>2",
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A>1</p:A></rdf:Description>"},
      {"an unprefixed about of older writers becomes rdf:about",
       packet("<rdf:Description about='uuid:2' xmlns:p='urn:p'><p:A>1</p:A></rdf:Description>"),
       "<rdf:Description rdf:about=\"uuid:2\" xmlns:p=\"urn:p\"><p:A>1</p:A></rdf:Description>"},
      {"nothing left to carry",
       packet(d + " xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title/></rdf:Description>"), ""},
      {"not well-formed inside the only property",
       packet(d + " xmlns:p='urn:p'><p:A>1</p:B></rdf:Description>"), ""},
      {"a document type is refused",
       "<!DOCTYPE x [<!ENTITY e 'boom'>]>" + packet(d + " xmlns:p='urn:p'><p:A>&e;</p:A></rdf:Description>"),
       ""},
      // Under prefixes of its own the packet is parsed from its first byte,
      // the document type included.
      {"a packet under other prefixes", other_prefixes("<p:A>1</p:A>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A>1</p:A></rdf:Description>"},
      {"its document type is refused", "<!DOCTYPE m:xmpmeta>" + other_prefixes("<p:A>1</p:A>"), ""},
      {"its document type with an entity is refused",
       "<!DOCTYPE m:xmpmeta [<!ENTITY e 'boom'>]>" + other_prefixes("<p:A>&e;</p:A>"), ""},
      {"not XMP at all", "just text", ""},
      {"too deep", packet(d + " xmlns:p='urn:p'><p:A>" + nested(100) + "</p:A></rdf:Description>"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carried_xmp_description(c.old_packet, written_title()), c.carried) << c.name;
  }
}

// Several standard packets: the first given (the reader's) wins a property
// found in more than one; what only another holds is carried too.
TEST(CarriedXmp, FromSeveralPacketsTheFirstWins) {
  // Here rdf:about has a value and in the reader's packet it is empty. The result shows that an
  // empty one does not win: uuid:old is kept although its packet comes second.
  const std::string earlier = packet(
      "<rdf:Description rdf:about='uuid:old' xmlns:p='urn:p'><p:A>first</p:A><p:B>only first</p:B>"
      "</rdf:Description>");
  // q: is bound to the same URI as p: above, so q:A and p:A are one property. The prefix of the
  // first packet holds for both, which turns the earlier p:B into q:B.
  const std::string readers = packet(
      "<rdf:Description rdf:about='' xmlns:q='urn:p'><q:A>second</q:A><q:C>only second</q:C>"
      "</rdf:Description>");
  // The order in the array is the precedence, not the order in which the strings are defined
  // above.
  const OldXmpPacket packets[] = {{readers, false}, {earlier, false}};
  const CarriedXmp carried = carry_xmp(packets, written_title(), {});
  EXPECT_EQ(
      carried.description,
      "<rdf:Description rdf:about=\"uuid:old\" xmlns:q=\"urn:p\"><q:A>second</q:A><q:C>only second</q:C>"
      "<q:B>only first</q:B></rdf:Description>");
  // A packet that is refused adds nothing, not even what came before its
  // fault, and the others still count.
  const std::string refused = packet("<rdf:Description rdf:about='' xmlns:p='urn:p'><p:B>x</p:B><p:D>" +
                                     nested(100) + "</p:D></rdf:Description>");
  // The refused packet stands first, so its p:B would be carried if anything of it were kept. Its
  // nesting fault comes after that property, which has been read by then.
  const OldXmpPacket with_refused[] = {{refused, false}, {readers, false}};
  EXPECT_EQ(carry_xmp(with_refused, written_title(), {}).description,
            "<rdf:Description rdf:about=\"\" xmlns:q=\"urn:p\"><q:A>second</q:A><q:C>only second</q:C>"
            "</rdf:Description>");
}

// An old item in language X-DEFAULT (any case) is the old default, which the
// new value replaces; an old creator tool written as an attribute gives way
// to the packet's own.
TEST(CarriedXmp, OldDefaultItemAndCreatorToolAttributeGiveWay) {
  ImageMetadata record;
  record.xmp["Title"] = "New";
  const auto written = xmp_written_properties(record);
  // The title has an item to replace and one to keep, and the creator tool is an attribute, so a
  // check of elements alone would miss it.
  const std::string old = packet(
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
      " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:CreatorTool='Other Tool'>"
      "<dc:title><rdf:Alt><rdf:li xml:lang='X-DEFAULT'>Old</rdf:li><rdf:li xml:lang='de'>Alt</rdf:li>"
      "</rdf:Alt></dc:title></rdf:Description>");
  // xmp_written_alternatives picks the written properties that are language alternatives. Without
  // it carry_xmp would not know that the de item of a replaced title is still wanted.
  const std::string built =
      build_xmp_packet(record, carry_xmp(old, written, xmp_written_alternatives(written)));
  // The old item has to land inside the same rdf:Alt, behind the new default; a second dc:title
  // would be a duplicate property.
  EXPECT_NE(built.find("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">New</rdf:li>"
                       "<rdf:li xml:lang=\"de\">Alt</rdf:li></rdf:Alt></dc:title>"),
            std::string::npos)
      << built;
  // Searches the whole packet, so the old default may survive neither in the new title nor in a
  // carried property.
  EXPECT_EQ(built.find("Old"), std::string::npos) << built;
  EXPECT_EQ(built.find("Other Tool"), std::string::npos) << built;
  EXPECT_NE(built.find("<xmp:CreatorTool>velunari</xmp:CreatorTool>"), std::string::npos) << built;
}

// A UTF-16 packet (either byte order) is carried in UTF-8.
TEST(CarriedXmp, Utf16PacketsBecomeUtf8) {
  const std::string utf8 = packet(
      "<rdf:Description rdf:about='' xmlns:p='urn:p'><p:A>caf\xC3\xA9 "
      "\xF0\x9F\x98\x80</p:A></rdf:Description>");
  for (bool big : {true, false}) {
    // The byte order mark comes first, FE FF for big endian and FF FE for little endian.
    std::string utf16 = big ? "\xFE\xFF" : "\xFF\xFE";
    // There is no step in the loop head: i moves on by the length of the sequence just decoded.
    for (std::size_t i = 0; i < utf8.size();) {
      // Decode one UTF-8 sequence of the ASCII/2-byte/4-byte kinds used above.
      const unsigned char c = static_cast<unsigned char>(utf8[i]);
      // c is unsigned because a plain char may be signed; bytes from 80 up would then be negative
      // and fail the comparisons with C0 and F0.
      char32_t code = c;
      std::size_t length = 1;
      if (c >= 0xF0) {
        // F0 9F 98 80 gives 1F shifted by 12 plus 18 shifted by 6, all in hex, which is 1F600. The
        // masks also remove the sign bits of negative chars.
        code =
            (c & 0x07) << 18 | (utf8[i + 1] & 0x3F) << 12 | (utf8[i + 2] & 0x3F) << 6 | (utf8[i + 3] & 0x3F);
        length = 4;
      } else if (c >= 0xC0) {
        // C3 A9 gives 3 shifted by 6 plus 29 in hex, which is E9. A three-byte sequence would fall
        // into this branch and be decoded wrongly, so the text above must not contain one.
        code = (c & 0x1F) << 6 | (utf8[i + 1] & 0x3F);
        length = 2;
      }
      i += length;
      std::vector<char16_t> units;
      if (code >= 0x10000) {
        // Code points from 10000 up need two units. For 1F600 the rest is F600: its upper ten
        // bits, 3D, give D83D and its lower ten, 200, give DE00.
        units = {static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)),
                 static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF))};
      } else {
        units = {static_cast<char16_t>(code)};
      }
      for (char16_t u : units) {
        const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
        // The braces build a string from two chars, zero bytes included; appending through a C
        // string would lose the 00 of the ASCII characters.
        utf16 += big ? std::string{high, low} : std::string{low, high};
      }
    }
    EXPECT_EQ(carried_xmp_description(utf16, written_title()),
              "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\"><p:A>caf\xC3\xA9 \xF0\x9F\x98\x80</p:A>"
              "</rdf:Description>")
        << (big ? "UTF-16BE" : "UTF-16LE");
  }
}

// Written language alternatives keep their other languages; properties the
// caller does not set stay in their old form (both creators).
TEST(CarriedXmp, OtherLanguagesAndUntouchedProperties) {
  ImageMetadata given;
  given.xmp["Title"] = "New";
  // Taken from what the caller gave, before the creator is merged in. Computed from merged, the
  // set would contain dc:creator, and the old list with both names would no longer be carried
  // whole.
  const auto written = xmp_written_properties(given);
  const std::string old = packet(
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'>"
      "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li><rdf:li xml:lang='de'>Alt</rdf:li>"
      "</rdf:Alt></dc:title><dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></"
      "dc:creator>"
      "</rdf:Description>");
  const CarriedXmp carried = carry_xmp(old, written, xmp_written_alternatives(written));
  ImageMetadata merged = given;
  // The merged record knows one of the two creators. build_xmp_packet has to see that dc:creator
  // is already carried and leave its own shorter version out.
  merged.iptc["Creator"] = "Ann";  // what the reader gives of dc:creator
  const std::string built = build_xmp_packet(merged, carried);
  EXPECT_NE(built.find("<dc:title><rdf:Alt><rdf:li xml:lang=\"x-default\">New</rdf:li>"
                       "<rdf:li xml:lang=\"de\">Alt</rdf:li></rdf:Alt></dc:title>"),
            std::string::npos)
      << built;
  EXPECT_NE(
      built.find("<dc:creator><rdf:Seq><rdf:li>Ann</rdf:li><rdf:li>Bob</rdf:li></rdf:Seq></dc:creator>"),
      std::string::npos)
      << built;
  // The first and the last match are the same, so the element occurs once; the check above has
  // shown that it occurs at all.
  EXPECT_EQ(built.find("<dc:creator>"), built.rfind("<dc:creator>")) << built;
}

// The carried description in a new packet reads back in our own reader with
// the old value, and the packet's own properties win.
TEST(CarriedXmp, NewPacketHoldsBoth) {
  ImageMetadata record;
  record.xmp["Title"] = "New";
  const std::string old = packet(
      "<rdf:Description rdf:about='' xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' "
      "xmlns:dc='http://purl.org/dc/elements/1.1/'><photoshop:City>Oslo</photoshop:City>"
      "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li></rdf:Alt></dc:title></rdf:Description>");
  // Both calls work from the same record, so what is left out of the carried part is what the new
  // packet writes: the old title goes, the city stays.
  const std::string built =
      build_xmp_packet(record, carried_xmp_description(old, xmp_written_properties(record)));
  const XmpContent back = parse_xmp(built);
  EXPECT_EQ(back.properties.at("Title"), "New");
  EXPECT_EQ(back.properties.at("City"), "Oslo");
  // Carrying again from the new packet changes nothing.
  EXPECT_EQ(build_xmp_packet(record, carried_xmp_description(built, xmp_written_properties(record))), built);
}

// A property met again in a later packet is not carried again, whether
// either of them writes it as an element or as an attribute.
TEST(CarriedXmp, APropertyInSeveralPacketsIsCarriedOnce) {
  // Together the three packets cover the mixed forms: A is an attribute throughout, B an attribute
  // and later an element, C the reverse, and D an element before it is an attribute. Comparing
  // attributes with attributes alone would carry B and C twice.
  const std::string readers = packet(
      "<rdf:Description rdf:about='' xmlns:p='urn:p' p:A='first' p:B='first'><p:C>first</p:C>"
      "</rdf:Description>");
  const std::string later = packet(
      "<rdf:Description rdf:about='' xmlns:p='urn:p' p:A='later' p:C='later'><p:B>later</p:B><p:D>later</p:D>"
      "</rdf:Description>");
  const std::string last = packet("<rdf:Description rdf:about='' xmlns:p='urn:p' p:D='last' p:A='last'/>");
  const OldXmpPacket packets[] = {{readers, false}, {later, false}, {last, false}};
  const CarriedXmp carried = carry_xmp(packets, written_title(), {});
  // The form of the first occurrence is kept, so A and B stay attributes of the Description and C
  // and D stay elements.
  EXPECT_EQ(carried.description,
            "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:p\" p:A=\"first\" p:B=\"first\"><p:C>first</p:C>"
            "<p:D>later</p:D></rdf:Description>");
  // One entry each for A, B, C and D, although the packets hold nine occurrences of them.
  EXPECT_EQ(carried.properties.size(), 4u);
  EXPECT_EQ(carried.names.size(), 4u);
}

// Whether `xml` is well-formed with every prefix bound, as a
// namespace-aware reader takes it.
bool namespace_well_formed(const std::string& xml) {
  // The NS variant is what makes an unbound prefix an error; the plain expat parser would accept
  // it. The separator goes between URI and name in reported names and plays no part here, as no
  // handler is set.
  XML_Parser parser = XML_ParserCreateNS(nullptr, '|');
  // XML_TRUE marks this as the last piece, without which a document that breaks off would pass.
  // The result is kept in a variable so that the parser can be freed before returning.
  const bool ok = XML_Parse(parser, xml.data(), static_cast<int>(xml.size()), XML_TRUE) == XML_STATUS_OK;
  XML_ParserFree(parser);
  return ok;
}

// An old item in another language that uses a namespace of its own takes
// that namespace's declaration into the new packet, once, under a prefix
// no other namespace has there.
TEST(CarriedXmp, AnOtherLanguageItemBringsItsForeignNamespaceDeclaration) {
  ImageMetadata record;
  record.xmp["Title"] = "New";
  const auto written = xmp_written_properties(record);
  // The de item uses two prefixes from the old Description. f: is free in the new packet, but xmp:
  // is bound here to urn:not-xmp, while the new packet needs it for the XMP basic namespace.
  const std::string old = packet(
      "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/' xmlns:f='urn:f'"
      " xmlns:xmp='urn:not-xmp'><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li>"
      "<rdf:li xml:lang='de' f:note='n' xmp:by='b'>Alt</rdf:li></rdf:Alt></dc:title></rdf:Description>");
  const CarriedXmp carried = carry_xmp(old, written, xmp_written_alternatives(written));
  // The clash is solved by a fresh prefix, xmp2, and f: stays as it was. dc: is not listed, since
  // the new packet declares it anyway. Each declaration starts with a blank, so the string can
  // follow directly on what a start tag already holds.
  EXPECT_EQ(carried.declarations, " xmlns:f=\"urn:f\" xmlns:xmp2=\"urn:not-xmp\"");
  const std::string built = build_xmp_packet(record, carried);
  // Renaming the declaration is not enough: the attribute in the carried item has to change from
  // xmp:by to xmp2:by, or it would move to another namespace.
  EXPECT_NE(built.find("<rdf:li xml:lang=\"de\" f:note=\"n\" xmp2:by=\"b\">Alt</rdf:li>"), std::string::npos)
      << built;
  // As with the creators, equal first and last matches mean a single declaration.
  EXPECT_EQ(built.find("xmlns:f="), built.rfind("xmlns:f=")) << built;
  // Cuts out the x:xmpmeta element, without the xpacket instructions around it. The 12 is the
  // length of the end tag, so the piece reaches to its closing bracket and not just to its start.
  EXPECT_TRUE(namespace_well_formed(
      built.substr(built.find("<x:xmpmeta"), built.rfind("</x:xmpmeta>") + 12 - built.find("<x:xmpmeta"))))
      << built;
}

}  // namespace
}  // namespace velunari
