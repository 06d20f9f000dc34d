// A write replaces every old XMP packet of a PNG, refuses cut-short PNGs,
// writes through symbolic links and keeps old XMP properties verbatim.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/velunari_bridge.h"
#include "test_images.h"
#include "velunari/metadata_io.h"

namespace {

using namespace test_images;
using velunari::MetaErrorKind;

const std::string kOldPacket =
    "<?xpacket begin='\xEF\xBB\xBF' id='W5M0MpCehiHzreSzNTczkc9d'?>"
    "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
    "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
    " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/' xmlns:xmp='http://ns.adobe.com/xap/1.0/'"
    " xmp:Rating='4'>"
    "<dc:title><rdf:Alt><rdf:li xml:lang='x-default'>Old</rdf:li></rdf:Alt></dc:title>"
    "<photoshop:City>Paris &amp; around</photoshop:City>"
    "</rdf:Description>"
    "<rdf:Description rdf:about='' xmlns:Iptc4xmpCore='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/'>"
    "<Iptc4xmpCore:CreatorContactInfo rdf:parseType='Resource'>"
    "<Iptc4xmpCore:CiEmailWork>ann@example.com</Iptc4xmpCore:CiEmailWork>"
    "</Iptc4xmpCore:CreatorContactInfo></rdf:Description>"
    "</rdf:RDF></x:xmpmeta><?xpacket end='w'?>";

velunari::ImageMetadata new_title() { return build_write_record("New", "", {}, ""); }

std::string exiftool(const std::filesystem::path& path, const std::string& tags) {
  const auto out = run_command("exiftool -s3 -m " + tags + " " + shell_quote(path.string()));
  EXPECT_EQ(out.status, 0) << out.output;
  return out.output;
}

Bytes ztxt(const std::string& keyword, const std::string& text) {
  Bytes data(keyword.begin(), keyword.end());
  data.push_back(0);
  data.push_back(0);  // compression method
  const Bytes packed = fixtures::zlib_compress(Bytes(text.begin(), text.end()));
  data.insert(data.end(), packed.begin(), packed.end());
  return data;
}

// An old packet in any text chunk, before or after the image data, gives way
// to the new one, which stands once, in front of the image data: our reader
// and exiftool read the new title without a warning, the old packet's other
// properties survive, no old packet chunk is left.
TEST(WriteKeeps, EveryOldPngXmpChunkIsReplaced) {
  const auto ihdr = png_ihdr(6, 4);
  const auto idat = png_idat(6, 4);
  const auto iend = png_chunk("IEND", {});
  const auto text = png_text("tEXt", "XML:com.adobe.xmp", kOldPacket);
  const auto itxt = png_text("iTXt", "XML:com.adobe.xmp", kOldPacket);
  const auto compressed = png_chunk("zTXt", ztxt("XML:com.adobe.xmp", kOldPacket));
  const std::string xmp = "iTXt:XML:com.adobe.xmp";
  struct Case {
    const char* name;
    std::vector<velunari::PngChunk> chunks;
    std::string layout;
  };
  const std::vector<Case> cases = {
      {"tEXt before IDAT", {ihdr, text, idat, iend}, "IHDR " + xmp + " eXIf IDAT IEND"},
      {"tEXt after IDAT", {ihdr, idat, text, iend}, "IHDR " + xmp + " eXIf IDAT IEND"},
      {"zTXt before IDAT", {ihdr, compressed, idat, iend}, "IHDR " + xmp + " eXIf IDAT IEND"},
      {"zTXt after IDAT", {ihdr, idat, compressed, iend}, "IHDR " + xmp + " eXIf IDAT IEND"},
      {"iTXt before IDAT", {ihdr, itxt, idat, iend}, "IHDR " + xmp + " eXIf IDAT IEND"},
      {"iTXt after IDAT", {ihdr, idat, itxt, iend}, "IHDR " + xmp + " eXIf IDAT IEND"},
      {"tEXt and iTXt", {ihdr, text, idat, itxt, iend}, "IHDR " + xmp + " eXIf IDAT IEND"},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes input = png_file(c.chunks);
    write_file(folder / "text.png", input);
    ASSERT_TRUE(velunari::write_metadata((folder / "text.png").string(), new_title()).ok());
    const Bytes out = read_file(folder / "text.png");
    EXPECT_EQ(png_layout(out), c.layout);
    EXPECT_EQ(png_image_data(out), png_image_data(input));
    auto back = velunari::read_metadata((folder / "text.png").string());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->xmp["Title"], "New");
    EXPECT_EQ(back->xmp["City"], "Paris & around");
    EXPECT_EQ(exiftool(folder / "text.png",
                       "-XMP-dc:Title -XMP-photoshop:City -XMP-xmp:Rating -XMP-iptcCore:CreatorWorkEmail"),
              "New\nParis & around\n4\nann@example.com\n");
    EXPECT_EQ(run_command("exiftool -a -warning " + shell_quote((folder / "text.png").string())).output, "");
  }
}

// Old properties are carried with the declarations they need: the
// rewritten packet still holds the old City element and contact struct, and
// parses in exiftool.
TEST(WriteKeeps, OldXmpPropertiesAreCopiedVerbatim) {
  TempFolder folder;
  write_file(folder / "old.jpg", insert_segments(encode_jpeg(16, 16), {xmp_app1(kOldPacket)}));
  ASSERT_TRUE(velunari::write_metadata((folder / "old.jpg").string(), new_title()).ok());
  const Bytes out = read_file(folder / "old.jpg");
  const std::string text(out.begin(), out.end());
  EXPECT_NE(text.find("<photoshop:City>Paris &amp; around</photoshop:City>"), std::string::npos);
  EXPECT_NE(text.find("<Iptc4xmpCore:CreatorContactInfo rdf:parseType=\"Resource\">"
                      "<Iptc4xmpCore:CiEmailWork>ann@example.com</Iptc4xmpCore:CiEmailWork>"
                      "</Iptc4xmpCore:CreatorContactInfo>"),
            std::string::npos);
  EXPECT_NE(text.find("xmlns:Iptc4xmpCore=\"http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/\""),
            std::string::npos);
  EXPECT_EQ(text.find(">Old<"), std::string::npos);  // the title the write set is not carried
  EXPECT_EQ(exiftool(folder / "old.jpg",
                     "-XMP-dc:Title -XMP-photoshop:City -XMP-xmp:Rating -XMP-iptcCore:CreatorWorkEmail"),
            "New\nParis & around\n4\nann@example.com\n");
  // A second write carries the same properties again, once.
  ASSERT_TRUE(velunari::write_metadata((folder / "old.jpg").string(), new_title()).ok());
  const Bytes again = read_file(folder / "old.jpg");
  const std::string again_text(again.begin(), again.end());
  const std::string city = "<photoshop:City>";
  EXPECT_EQ(again_text.find(city), again_text.rfind(city));
  EXPECT_EQ(exiftool(folder / "old.jpg", "-XMP-photoshop:City -XMP-xmp:Rating"), "Paris & around\n4\n");
}

// A packet that is not well-formed XML carries nothing, and the write still
// succeeds with the values our reader found in it.
TEST(WriteKeeps, MalformedOldPacketCarriesNothing) {
  TempFolder folder;
  const std::string broken = "<x:xmpmeta><photoshop:City>Rome</photoshop:City><unclosed>";
  write_file(folder / "bad.jpg", insert_segments(encode_jpeg(8, 8), {xmp_app1(broken)}));
  ASSERT_TRUE(velunari::write_metadata((folder / "bad.jpg").string(), new_title()).ok());
  const Bytes out = read_file(folder / "bad.jpg");
  EXPECT_EQ(std::string(out.begin(), out.end()).find("<unclosed>"), std::string::npos);
  EXPECT_EQ(exiftool(folder / "bad.jpg", "-XMP-dc:Title"), "New\n");
}

// A raw-profile packet beside the packet that the reader takes (as an earlier
// version of this program left them): the new packet carries both, the
// reader's winning a property that both hold, so a write that sets no title
// keeps the title the reader showed.
TEST(WriteKeeps, TheReadersPacketWinsOverARawProfile) {
  const auto packet = [](const std::string& title, const std::string& property) {
    return "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
           "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
           "<rdf:Description rdf:about='' xmlns:dc='http://purl.org/dc/elements/1.1/'"
           " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'><dc:title><rdf:Alt><rdf:li "
           "xml:lang='x-default'>" +
           title + "</rdf:li></rdf:Alt></dc:title>" + property + "</rdf:Description></rdf:RDF></x:xmpmeta>";
  };
  const Bytes raw = fixtures::png_raw_profile(
      "zTXt", "xmp", bytes_of(packet("Old", "<photoshop:City>Paris</photoshop:City>")));
  const auto profile = png_chunk("zTXt", Bytes(raw.begin() + 8, raw.end() - 4));
  const auto readers =
      png_text("iTXt", "XML:com.adobe.xmp", packet("Shown", "<photoshop:Credit>Ann</photoshop:Credit>"));
  TempFolder folder;
  write_file(folder / "both.png",
             png_file({png_ihdr(6, 4), profile, readers, png_idat(6, 4), png_chunk("IEND", {})}));
  ASSERT_TRUE(
      velunari::write_metadata((folder / "both.png").string(), build_write_record("", "", {}, "M")).ok());
  EXPECT_EQ(png_layout(read_file(folder / "both.png")), "IHDR iTXt:XML:com.adobe.xmp eXIf IDAT IEND");
  EXPECT_EQ(exiftool(folder / "both.png", "-XMP-dc:Title -XMP-photoshop:City -XMP-photoshop:Credit"),
            "Shown\nParis\nAnn\n");
}

// A raw profile that is not one (its hex or its length wrong, no Exif block
// in it), one beyond the reader's limits, and an Exif profile beside an eXIf
// chunk stay in the file byte for byte; the new packet and Exif block are
// written beside them.
TEST(WriteKeeps, RawProfilesThatDoNotDecodeStayAsTheyWere) {
  const std::string xmp = "Raw profile type xmp", exif = "Raw profile type exif";
  const std::string tiff = "\nexif\n      14\n4d4d002a000000080000000000000000\n";
  // Inflates beyond what the reader takes from one chunk.
  const std::string huge = "\nexif\n" + std::to_string((velunari::kMaxInflatedSize + 2) / 2) + "\n" +
                           std::string(velunari::kMaxInflatedSize + 2, '0');
  const auto eXIf = png_chunk("eXIf", fixtures::hex("4D 4D 00 2A 00 00 00 08 00 00 00 00 00 00"));
  struct Case {
    const char* name;
    velunari::PngChunk profile;
    bool with_exif_chunk = false;
  };
  const std::vector<Case> cases = {
      {"not hex", png_text("tEXt", xmp, "\nxmp\n       4\n3c3fzz78\n")},
      {"odd digits", png_text("tEXt", xmp, "\nxmp\n       2\n3c3\n")},
      {"fewer bytes than its length", png_chunk("zTXt", ztxt(exif, "\nexif\n      20\n4d4d002a00000008\n"))},
      {"more bytes than its length", png_text("tEXt", exif, "\nexif\n       4\n4d4d002a00000008\n")},
      {"no length", png_text("tEXt", xmp, "\nxmp\n3c3f\n")},
      {"no Exif block", png_text("tEXt", exif, "\nexif\n       4\n41424344\n")},
      {"beyond the reader's limit", png_chunk("zTXt", ztxt(exif, huge))},
      {"an Exif profile beside eXIf", png_text("tEXt", exif, tiff), true},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<velunari::PngChunk> chunks = {png_ihdr(6, 4), c.profile, png_idat(6, 4),
                                              png_chunk("IEND", {})};
    if (c.with_exif_chunk) chunks.insert(chunks.begin() + 1, eXIf);
    write_file(folder / "profile.png", png_file(chunks));
    ASSERT_TRUE(velunari::write_metadata((folder / "profile.png").string(), new_title()).ok());
    const Bytes out = read_file(folder / "profile.png");
    const Bytes profile = png_file({c.profile});
    EXPECT_NE(std::search(out.begin(), out.end(), profile.begin() + 8, profile.end()), out.end());
    const std::string keyword = std::string(c.profile.type()) + ':' + *velunari::png_text_keyword(c.profile);
    EXPECT_EQ(png_layout(out), "IHDR " + std::string(c.with_exif_chunk ? "eXIf " : "") + keyword +
                                   " iTXt:XML:com.adobe.xmp" + (c.with_exif_chunk ? "" : " eXIf") +
                                   " IDAT IEND");
  }
}

// A PNG cut short before its image data, or inside a chunk, fails the write
// with an IO error (the bridge's IO-error text); the file stays as it was.
TEST(WriteKeeps, CutShortPngFailsWithIoError) {
  const auto ihdr = png_ihdr(4, 4);
  const auto idat = png_idat(4, 4);
  const auto iend = png_chunk("IEND", {});
  const Bytes whole = png_file({ihdr, idat, iend});
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const std::vector<Case> cases = {
      {"ends after IHDR", png_file({ihdr})},
      {"ends inside IDAT",
       [&] {
         Bytes cut = png_file({ihdr, idat});
         cut.resize(cut.size() - 6);
         return cut;
       }()},
      {"IEND before any IDAT", png_file({ihdr, iend})},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(folder / "cut.png", c.bytes);
    auto result = velunari::write_metadata((folder / "cut.png").string(), new_title());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), MetaErrorKind::Io);
    EXPECT_EQ(read_file(folder / "cut.png"), c.bytes);
    EXPECT_FALSE(std::filesystem::exists(folder / "cut.tmp_b"));
  }
}

// Through a link the target is rewritten in its own folder; the link stays.
TEST(WriteKeeps, SymlinkedImageIsWrittenThroughItsLink) {
  TempFolder links, photos;
  write_file(photos / "real.jpg", encode_jpeg(8, 8));
  std::filesystem::create_symlink(photos / "real.jpg", links / "photo.jpg");
  // A relative link, and a link to a link.
  std::filesystem::create_symlink("photo.jpg", links / "again.jpg");
  for (const char* name : {"photo.jpg", "again.jpg"}) {
    SCOPED_TRACE(name);
    auto result = velunari::write_metadata((links / name).string(), build_write_record(name, "", {}, ""));
    ASSERT_TRUE(result.ok()) << result.error().describe();
    EXPECT_TRUE(std::filesystem::is_symlink(links / "photo.jpg"));
    EXPECT_TRUE(std::filesystem::is_symlink(links / "again.jpg"));
    EXPECT_EQ(std::filesystem::read_symlink(links / "photo.jpg"), photos / "real.jpg");
    auto back = velunari::read_metadata((photos / "real.jpg").string());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->xmp["Title"], name);
  }
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(links.path()), {}), 2);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(photos.path()), {}), 1);
}

}  // namespace
