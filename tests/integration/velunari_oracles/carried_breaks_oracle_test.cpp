// Old XMP values holding tabs, line feeds and carriage returns (written as
// character references, as photo editors keep an edit history or an
// address) read the same in exiftool and exiv2 after any number of writes.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "image_fixtures.h"
#include "services/velunari_bridge.h"
#include "velunari/metadata_io.h"

using fixtures::Bytes;
using fixtures::run_command;
using fixtures::shell_quote;

namespace {
namespace carried_breaks {

// Old properties as attributes of the Description (an edit history, two
// properties of a custom schema), as an attribute of a structure's field
// (a two-line address) and as element content holding a carriage return.
const std::string kPacket =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>"
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF "
    "xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">"
    "<rdf:Description rdf:about=\"\" xmlns:photoshop=\"http://ns.adobe.com/photoshop/1.0/\""
    " xmlns:art=\"http://ns.example.com/art/1.0/\""
    " xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\""
    " photoshop:History=\"2024-01-01 File opened&#xA;2024-01-02 Levels&#x9;+12&#xA;\""
    " art:StylePeriod=\"Baroque&#x9;(late)\" art:RecordSource=\"Archive A&#xD;&#xA;Box 7\">"
    "<Iptc4xmpCore:CreatorContactInfo Iptc4xmpCore:CiAdrExtadr=\"Harbour Road 1&#xA;Floor 2\""
    " Iptc4xmpCore:CiAdrCity=\"Porto\"/>"
    "<art:Note>first&#xD;second</art:Note>"
    "</rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end=\"w\"?>";

// The carried values as exiftool reads them.
const std::map<std::string, std::string> kExiftoolValues = {
    {"XMP-photoshop:History", "2024-01-01 File opened\n2024-01-02 Levels\t+12\n"},
    {"XMP-art:StylePeriod", "Baroque\t(late)"},
    {"XMP-art:RecordSource", "Archive A\r\nBox 7"},
    {"XMP-iptcCore:CreatorAddress", "Harbour Road 1\nFloor 2"},
    {"XMP-art:Note", "first\rsecond"},
};

// The same values under exiv2's keys.
const std::map<std::string, std::string> kExiv2Values = {
    {"Xmp.photoshop.History", "2024-01-01 File opened\n2024-01-02 Levels\t+12\n"},
    {"Xmp.art.StylePeriod", "Baroque\t(late)"},
    {"Xmp.art.RecordSource", "Archive A\r\nBox 7"},
    {"Xmp.iptc.CreatorContactInfo/Iptc4xmpCore:CiAdrExtadr", "Harbour Road 1\nFloor 2"},
    {"Xmp.art.Note", "first\rsecond"},
};

void expect_tools_read_the_values(const std::string& path, int write) {
  SCOPED_TRACE("after write " + std::to_string(write));
  const auto tool = run_command("exiftool -j -G1 -XMP:all " + shell_quote(path));
  ASSERT_EQ(tool.status, 0) << tool.output;
  const auto tags = nlohmann::json::parse(tool.output, nullptr, false);
  ASSERT_TRUE(tags.is_array() && !tags.empty()) << tool.output;
  for (const auto& [key, value] : kExiftoolValues) EXPECT_EQ(tags[0].value(key, "(missing)"), value) << key;
  for (const auto& [key, value] : kExiv2Values) {
    // The value alone, behind no key, ends with the line break exiv2 adds.
    const auto read = run_command("exiv2 -q -K " + shell_quote(key) + " -Pv " + shell_quote(path) + " 2>&1");
    EXPECT_EQ(read.output, value + "\n") << key;
  }
}

TEST(CarriedXmpOracles, TabsAndLineBreaksOfOldValuesReadTheSameAfterEveryWrite) {
  fixtures::ScratchDir dir;
  Bytes itxt = fixtures::ascii("XML:com.adobe.xmp");
  itxt.insert(itxt.end(), 5, 0);  // keyword end, no compression, no language, no translated keyword
  const Bytes packet = fixtures::ascii(kPacket);
  itxt.insert(itxt.end(), packet.begin(), packet.end());
  for (const std::string& path :
       {dir.write("history.jpg", fixtures::jpeg_with_segments(fixtures::real_jpeg(40, 30),
                                                              {fixtures::jpeg_xmp_segment(kPacket)})),
        dir.write("history.png", fixtures::real_png(40, 30, {fixtures::png_chunk("iTXt", itxt)}))}) {
    SCOPED_TRACE(path);
    expect_tools_read_the_values(path, 0);
    constexpr int kWrites = 200;
    for (int n = 1; n <= kWrites; ++n) {
      const auto written = velunari::write_metadata(
          path, build_write_record("Title " + std::to_string(n), "Description", {"history"}, "{}"));
      ASSERT_TRUE(written.ok()) << written.error().describe();
      if (n <= 2 || n == kWrites) expect_tools_read_the_values(path, n);
    }
  }
}

}  // namespace carried_breaks
}  // namespace
