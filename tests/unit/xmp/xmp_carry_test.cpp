// Which properties of an old packet a new one carries over, and how.
#include <gtest/gtest.h>

#include <string>

#include "velunari/xmp.h"

namespace velunari {
namespace {

const std::string kRdf = "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'";

std::string packet(const std::string& descriptions) {
  return "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF " +
         kRdf + ">" + descriptions + "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
}

// `depth` nested elements.
std::string nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += "<p:n>";
  for (int i = 0; i < depth; ++i) s += "</p:n>";
  return s;
}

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
    std::string carried;
  };
  const std::string d = "<rdf:Description rdf:about=''";
  const std::vector<Case> cases = {
      {"elements verbatim, written ones left, namespaces by URI not prefix",
       packet(d + " xmlns:d='http://purl.org/dc/elements/1.1/' xmlns:ps='http://ns.adobe.com/photoshop/1.0/'>"
                  "<d:title><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li></rdf:Alt></d:title>"
                  "<ps:City>A &amp; B</ps:City></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:ps=\"http://ns.adobe.com/photoshop/1.0/\">"
       "<ps:City>A &amp; B</ps:City></rdf:Description>"},
      {"attributes re-escaped, rdf and xmlns attributes not properties",
       packet(d + " xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4' xmp:Label='a&lt;&quot;b'/>"),
       "<rdf:Description rdf:about=\"\" xmlns:xmp=\"http://ns.adobe.com/xap/1.0/\" xmp:Rating=\"4\""
       " xmp:Label=\"a&lt;&quot;b\"/>"},
      {"empty-element property and a struct, from two descriptions",
       packet(d +
              " xmlns:xmpMM='http://ns.adobe.com/xap/1.0/mm/'><xmpMM:DerivedFrom rdf:resource='u'/>"
              "</rdf:Description>" +
              d +
              " xmlns:I='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/'><I:CreatorContactInfo "
              "rdf:parseType='Resource'><I:CiEmailWork>a@b</I:CiEmailWork></I:CreatorContactInfo>"
              "</rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:I=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\""
       " xmlns:xmpMM=\"http://ns.adobe.com/xap/1.0/mm/\"><xmpMM:DerivedFrom rdf:resource='u'/>"
       "<I:CreatorContactInfo rdf:parseType='Resource'><I:CiEmailWork>a@b</I:CiEmailWork>"
       "</I:CreatorContactInfo></rdf:Description>"},
      {"one prefix bound to two namespaces: the second property stays out",
       packet(d + " xmlns:p='urn:one'><p:A>1</p:A></rdf:Description>" + d +
              " xmlns:p='urn:two'><p:B>2</p:B></rdf:Description>"),
       "<rdf:Description rdf:about=\"\" xmlns:p=\"urn:one\"><p:A>1</p:A></rdf:Description>"},
      {"a declaration inside the property is copied with it",
       packet(d + "><q:Z xmlns:q='urn:q'>z</q:Z></rdf:Description>"),
       "<rdf:Description rdf:about=\"\"><q:Z xmlns:q='urn:q'>z</q:Z></rdf:Description>"},
      {"nothing left to carry",
       packet(d + " xmlns:dc='http://purl.org/dc/elements/1.1/'><dc:title/></rdf:Description>"), ""},
      {"not well-formed", packet(d + " xmlns:p='urn:p'><p:A>1</p:B></rdf:Description>"), ""},
      {"a document type is refused",
       "<!DOCTYPE x [<!ENTITY e 'boom'>]>" + packet(d + " xmlns:p='urn:p'><p:A>&e;</p:A></rdf:Description>"),
       ""},
      {"not XMP at all", "just text", ""},
      {"too deep", packet(d + " xmlns:p='urn:p'><p:A>" + nested(100) + "</p:A></rdf:Description>"), ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(carried_xmp_description(c.old_packet, written_title()), c.carried) << c.name;
  }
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
  const std::string built =
      build_xmp_packet(record, carried_xmp_description(old, xmp_written_properties(record)));
  const XmpContent back = parse_xmp(built);
  EXPECT_EQ(back.properties.at("Title"), "New");
  EXPECT_EQ(back.properties.at("City"), "Oslo");
  // Carrying again from the new packet changes nothing.
  EXPECT_EQ(build_xmp_packet(record, carried_xmp_description(built, xmp_written_properties(record))), built);
}

}  // namespace
}  // namespace velunari
