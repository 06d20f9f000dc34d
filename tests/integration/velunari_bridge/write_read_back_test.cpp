// A metadata write counts as done only when the file, read again with the
// program's own reader, presents what was written; a write the library
// finished without effect is the write failure.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>

#include "async_test.h"
#include "bridge_calls.h"
#include "image_fixtures.h"
#include "services/folder_rename.h"
#include "services/velunari_bridge.h"

namespace {

using namespace fixtures;
using Words = std::vector<std::string>;

const std::string kReadBackMarker = "{\"isdone\":1,\"method\":0,\"termforgebox\":\"Vornak\"}";
const std::string kReadBackWriteFailure =
    "Failed to write metadata: IO error (check file/folder permissions or disk space)";

using bridge_calls::read_fields;
using bridge_calls::write_fields;

const std::string kOldPacket =
    "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF><rdf:Description>"
    "<photoshop:Headline>Old title</photoshop:Headline>"
    "<dc:description><rdf:Alt><rdf:li xml:lang=\"x-default\">Old text</rdf:li></rdf:Alt></dc:description>"
    "<dc:subject><rdf:Bag><rdf:li>old</rdf:li></rdf:Bag></dc:subject>"
    "</rdf:Description></rdf:RDF></x:xmpmeta>";

// A decodable PNG with `chunk` between its image data and IEND (the last 12 bytes).
Bytes png_with_trailing_chunk(const Bytes& chunk) {
  Bytes png = real_png(16, 16);
  png.insert(png.end() - 12, chunk.begin(), chunk.end());
  return png;
}

Bytes xmp_text_chunk(const std::string& packet) {
  return png_chunk("tEXt", concat({ascii("XML:com.adobe.xmp"), Bytes{0}, ascii(packet)}));
}

Bytes xmp_compressed_text_chunk(const std::string& packet) {
  return png_chunk("zTXt", concat({ascii("XML:com.adobe.xmp"), Bytes{0, 0}, zlib_compress(ascii(packet))}));
}

// The write either fails, or the file presents the new values: never "ok"
// with the old ones still showing.
TEST(WriteReadBackTest, WriteThatDoesNotShowInTheFileFails) {
  ScratchDir dir;
  struct Case {
    std::string name;
    Bytes bytes;
  };
  const Case cases[] = {
      // Nothing to put the new packet in front of: the file comes out as it was.
      {"no_image_data.png", png_file({png_ihdr(16, 16)})},
      {"no_image_data_old_xmp.png", png_file({png_ihdr(16, 16), xmp_text_chunk(kOldPacket)})},
      // An old packet behind the image data is read after the new one.
      {"text_xmp_after_idat.png", png_with_trailing_chunk(xmp_text_chunk(kOldPacket))},
      {"compressed_xmp_after_idat.png", png_with_trailing_chunk(xmp_compressed_text_chunk(kOldPacket))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string image = dir.write(c.name, c.bytes);
    const std::string outcome =
        write_fields(image, "New title", "New description", {"new", "words"}, kReadBackMarker);
    const json fields = read_fields(image);
    const bool shows_new = fields.value("Title", "") == "New title" &&
                           fields.value("Description", "") == "New description" &&
                           fields.value("Keywords", json()) == json({"new", "words"}) &&
                           fields.value("UserComment", "") == kReadBackMarker;
    if (shows_new) {
      EXPECT_EQ(outcome, "ok") << fields.dump();
    } else {
      EXPECT_EQ(outcome, kReadBackWriteFailure) << fields.dump();
    }
  }
}

// The file as it was before the write, put back by the hook below.
Bytes g_old_bytes;

void put_old_bytes_back(const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(g_old_bytes.data()),
            static_cast<std::streamsize>(g_old_bytes.size()));
}

// The library's write succeeds, but by the time the file is read back it
// holds the old values again (another program wrote it in between): the
// write-back is the write failure, not a success, and a later write that
// lands is a success again.
TEST(WriteReadBackTest, FileThatNoLongerHoldsTheWriteFails) {
  ScratchDir dir;
  for (const std::string name : {"photo.jpg", "picture.png"}) {
    SCOPED_TRACE(name);
    g_old_bytes = name.ends_with(".png") ? real_png(16, 16) : real_jpeg(16, 16);
    const std::string image = dir.write(name, g_old_bytes);
    set_after_library_write_for_tests(&put_old_bytes_back);
    const std::string outcome = write_fields(image, "New title", "New description", {"new"}, kMarker);
    set_after_library_write_for_tests(nullptr);
    EXPECT_EQ(outcome, kWriteFailure);
    EXPECT_EQ(read_fields(image).value("Title", ""), "");
    EXPECT_EQ(write_fields(image, "New title", "New description", {"new"}, kMarker), "ok");
    EXPECT_EQ(read_fields(image).value("Title", ""), "New title");
  }
}

// The hash rename, started once the library has written the image, waits
// until the write has read its values back: the write reports the success
// that the file, under its new name, shows.
std::future<json> g_rename;

void start_hash_rename(const std::string& path) {
  g_rename = std::async(std::launch::async, [path] { return rename_file_to_sha(path); });
  // Long enough for a rename that does not wait to be done before the read-back.
  g_rename.wait_for(std::chrono::milliseconds(300));
}

TEST(WriteReadBackTest, HashRenameWaitsForTheReadBack) {
  ScratchDir dir;
  for (const std::string name : {"photo.jpg", "picture.png"}) {
    SCOPED_TRACE(name);
    const std::string image = dir.write(name, name.ends_with(".png") ? real_png(16, 16) : real_jpeg(16, 16));
    set_after_library_write_for_tests(&start_hash_rename);
    const std::string outcome = write_fields(image, "New title", "New description", {"new"}, kMarker);
    set_after_library_write_for_tests(nullptr);
    const json renamed = g_rename.get();
    EXPECT_EQ(outcome, "ok");
    ASSERT_EQ(renamed.value("status", ""), "success") << renamed.dump();
    EXPECT_EQ(read_fields(renamed["filePath"]).value("Title", ""), "New title");
  }
}

// What the encoders change on the way (blanks around values, characters XML
// forbids, blank keywords) is what the reader is expected to show: such a
// write succeeds.
TEST(WriteReadBackTest, ValuesTheEncodersNormaliseStillSucceed) {
  ScratchDir dir;
  for (const std::string name : {"photo.jpg", "picture.png"}) {
    SCOPED_TRACE(name);
    const std::string image = dir.write(name, name.ends_with(".png") ? real_png(16, 16) : real_jpeg(16, 16));
    EXPECT_EQ(write_fields(image, "  Padded\x01 title  ", "Line one\nline two\x0B", {" sky ", "  ", "sea"},
                           kReadBackMarker),
              "ok");
    const json fields = read_fields(image);
    EXPECT_EQ(fields.value("Title", ""), "Padded title");
    EXPECT_EQ(fields.value("Keywords", json()), json({"sky", "sea"}));
    EXPECT_EQ(fields.value("UserComment", ""), kReadBackMarker);

    // Only the marker: title, description and keywords keep their values.
    EXPECT_EQ(write_fields(image, "", "", {}, kReadBackMarker), "ok");
    EXPECT_EQ(read_fields(image).value("Title", ""), "Padded title");
  }
}

}  // namespace
