// How the XMP of a JPEG is split between the standard packet and an
// Extended XMP when it outgrows one segment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "velunari/jpeg.h"
#include "velunari/xmp.h"

namespace velunari {
namespace {

std::string old_packet_of(const std::string& properties, const std::string& attributes = {}) {
  return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
         "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
         "<rdf:Description rdf:about='uuid:s' xmlns:dc='http://purl.org/dc/elements/1.1/'"
         " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' xmlns:p='urn:p'" +
         attributes + ">" + properties + "</rdf:Description></rdf:RDF></x:xmpmeta>";
}

ImageMetadata titled() {
  ImageMetadata record;
  record.iptc["Title"] = "New title";
  return record;
}

CarriedXmp carried_from(const std::vector<OldXmpPacket>& packets, const ImageMetadata& record) {
  const auto written = xmp_written_properties(record);
  return carry_xmp(packets, written, xmp_written_alternatives(written));
}

// The properties a packet (or extension) carries, as our carry-over sees
// them: (local name, value).
std::map<std::string, std::string> properties_in(const std::string& xmp) {
  std::map<std::string, std::string> out;
  for (const CarriedProperty& p : carry_xmp(xmp, {}, {}).properties) out[p.name.second] = p.value;
  return out;
}

TEST(JpegXmp, APacketThatFitsIsTheWholePacket) {
  const CarriedXmp carried = carried_from({{old_packet_of("<p:A>1</p:A>"), false}}, titled());
  auto xmp = build_jpeg_xmp(titled(), carried, kMaxXmpApp1Packet);
  ASSERT_TRUE(xmp.ok());
  EXPECT_EQ(xmp->standard, build_xmp_packet(titled(), carried));
  EXPECT_TRUE(xmp->extension.empty());
}

// The largest carried properties move until the standard packet fits; one
// the library's reader reads (photoshop:City) moves only after the others.
TEST(JpegXmp, LargestCarriedPropertiesMoveIntoTheExtension) {
  const std::string big(3000, 'b'), city(2500, 'c'), medium(900, 'm');
  const std::string old =
      old_packet_of("<dc:source>" + big + "</dc:source><photoshop:City>" + city +
                        "</photoshop:City><p:Medium>" + medium + "</p:Medium><p:Small>s</p:Small>",
                    " p:Marked='True'");
  const CarriedXmp carried = carried_from({{old, false}}, titled());
  const std::size_t limit = 4000;
  auto xmp = build_jpeg_xmp(titled(), carried, limit);
  ASSERT_TRUE(xmp.ok()) << xmp.error().describe();
  EXPECT_LE(xmp->standard.size(), limit);
  EXPECT_EQ(xmp->guid, extended_xmp_guid(xmp->extension));

  const auto standard = properties_in(xmp->standard);
  EXPECT_EQ(standard.at("HasExtendedXMP"), xmp->guid);
  EXPECT_EQ(standard.at("City"), city);
  EXPECT_EQ(standard.at("Marked"), "True");
  EXPECT_EQ(standard.at("Small"), "s");
  EXPECT_EQ(standard.at("title"), "New title");
  EXPECT_EQ(standard.count("source") + standard.count("Medium"), 0u);
  // Our reader still reads what it read from the standard packet.
  EXPECT_EQ(parse_xmp(xmp->standard).properties.at("City"), city);

  EXPECT_FALSE(xmp->extension.starts_with("<?xpacket"));
  const auto extension = properties_in(xmp->extension);
  EXPECT_EQ(extension, (std::map<std::string, std::string>{{"source", big}, {"Medium", medium}}));
  EXPECT_NE(xmp->extension.find("rdf:about=\"uuid:s\""), std::string::npos);

  // With a tighter limit the City goes too, as a last resort.
  auto tighter = build_jpeg_xmp(titled(), carried, 2000);
  ASSERT_TRUE(tighter.ok());
  EXPECT_EQ(properties_in(tighter->extension).count("City"), 1u);
}

// An old Extended XMP's properties go into the new one, and the old link
// gives way to the new.
TEST(JpegXmp, OldExtensionContentMovesAndTheOldLinkIsReplaced) {
  const std::string standard = old_packet_of("<p:Big>" + std::string(3000, 'b') + "</p:Big>",
                                             " xmlns:xmpNote='http://ns.adobe.com/xmp/note/' "
                                             "xmpNote:HasExtendedXMP='0123456789ABCDEF0123456789ABCDEF'");
  const std::string old_extension = old_packet_of("<p:Ancestors>a b c</p:Ancestors>");
  const CarriedXmp carried = carried_from({{standard, false}, {old_extension, true}}, titled());
  // Even where everything would fit, the old extension's content stays out
  // of the standard packet.
  for (std::size_t limit : {std::size_t{2000}, kMaxXmpApp1Packet}) {
    auto xmp = build_jpeg_xmp(titled(), carried, limit);
    ASSERT_TRUE(xmp.ok());
    const auto in_standard = properties_in(xmp->standard);
    EXPECT_EQ(in_standard.at("HasExtendedXMP"), xmp->guid);
    EXPECT_EQ(in_standard.count("Ancestors"), 0u);
    EXPECT_EQ(properties_in(xmp->extension).at("Ancestors"), "a b c");
    EXPECT_EQ(xmp->standard.find("0123456789ABCDEF0123456789ABCDEF"), std::string::npos);
  }
}

TEST(JpegXmp, FailsOnlyWhenTheRecordsOwnPropertiesDoNotFit) {
  ImageMetadata record;
  record.iptc["Title"] = std::string(5000, 't');
  const CarriedXmp carried = carried_from({{old_packet_of("<p:A>1</p:A>"), false}}, record);
  auto xmp = build_jpeg_xmp(record, carried, 4000);
  ASSERT_FALSE(xmp.ok());
  EXPECT_EQ(xmp.error().kind(), MetaErrorKind::TooLarge);
  EXPECT_TRUE(build_jpeg_xmp(record, carried, 6000).ok());
}

TEST(JpegXmp, GuidIsTheUpperCaseMd5) {
  EXPECT_EQ(extended_xmp_guid(""), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(extended_xmp_guid("abc"), "900150983CD24FB0D6963F7D28E17F72");
}

// Segments of an extension: each within the segment limit, and put together
// again from their payloads in any order.
TEST(ExtendedXmpSegments, SplitAndAssemble) {
  std::string extension;
  for (int i = 0; extension.size() < 150000; ++i) extension += std::to_string(i) + ' ';
  const std::string guid(32, 'A');
  auto segments = build_extended_xmp_app1s(guid, extension);
  ASSERT_TRUE(segments.ok());
  ASSERT_EQ(segments->size(), 3u);
  std::vector<ExtendedXmpPart> parts;
  for (auto it = segments->rbegin(); it != segments->rend(); ++it) {
    const std::vector<std::uint8_t>& segment = *it;
    ASSERT_EQ(segment[1], kMarkerApp1);
    EXPECT_EQ(std::size_t(segment[2] << 8 | segment[3]), segment.size() - 2);
    auto part = extended_xmp_part(std::span(segment).subspan(4));
    ASSERT_TRUE(part);
    EXPECT_EQ(part->guid, guid);
    EXPECT_EQ(part->full_length, extension.size());
    parts.push_back(*part);
  }
  EXPECT_EQ(assemble_extended_xmp(parts, guid), extension);
  EXPECT_FALSE(assemble_extended_xmp(parts, std::string(32, 'B')));

  // A part missing, or one that claims another full length: nothing.
  std::vector<ExtendedXmpPart> gap = {parts[0], parts[2]};
  EXPECT_FALSE(assemble_extended_xmp(gap, guid));
  std::vector<ExtendedXmpPart> disagree = parts;
  disagree[1].full_length += 1;
  EXPECT_FALSE(assemble_extended_xmp(disagree, guid));
  std::vector<ExtendedXmpPart> past_end = parts;
  past_end[0].offset = past_end[0].full_length - 1;
  EXPECT_FALSE(assemble_extended_xmp(past_end, guid));
  EXPECT_FALSE(extended_xmp_part(std::span(segments->front()).subspan(4, 40)));
}

}  // namespace
}  // namespace velunari
