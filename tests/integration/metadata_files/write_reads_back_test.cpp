// What a write reports is what the file shows: a write whose values the
// reader would pass over (its text and Exif caps, a JPEG segment's size)
// fails and leaves the file byte for byte; one that succeeds reads back.
// PNGs that end without IEND, several eXIf chunks and eXIf blocks the
// reader refuses are written where the reader looks.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/velunari_bridge.h"
#include "test_images.h"
#include "velunari/exif.h"
#include "velunari/metadata_io.h"

namespace {

using namespace test_images;

// The chunks of `png` behind its signature, as written.
std::vector<velunari::PngChunk> chunks_of(const Bytes& png) {
  std::vector<velunari::PngChunk> chunks;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const std::size_t length =
        static_cast<std::size_t>(png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3]);
    velunari::PngChunk chunk = png_chunk(std::string(png.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                                     png.begin() + static_cast<std::ptrdiff_t>(at + 8)),
                                         Bytes(png.begin() + static_cast<std::ptrdiff_t>(at + 8),
                                               png.begin() + static_cast<std::ptrdiff_t>(at + 8 + length)));
    chunks.push_back(std::move(chunk));
    at += 12 + length;
  }
  return chunks;
}

std::vector<Bytes> exif_chunks(const Bytes& png) {
  std::vector<Bytes> blocks;
  for (const auto& chunk : chunks_of(png)) {
    if (chunk.is("eXIf")) blocks.push_back(chunk.data);
  }
  return blocks;
}

struct LimitCase {
  const char* name;
  std::string file_name;
  Bytes bytes;
  velunari::ImageMetadata record;
  bool written;
};

// Each limit the reader applies, on both sides of it: the PNG text chunk's
// own cap, the per-file cap on text (the old chunks in front take their
// share), the JPEG segment; a success reads back.
TEST(WriteReadsBack, ValuesBeyondTheReadersLimitsFailTheWriteBeforeTheFileIsReplaced) {
  const auto ihdr = png_ihdr(4, 4);
  const auto idat = png_idat(4, 4);
  const auto iend = png_chunk("IEND", {});
  const std::string big_comment(15u << 20, 'c');
  const Bytes png = png_file({ihdr, idat, iend});
  const Bytes png_with_text = png_file(
      {ihdr, png_text("tEXt", "Comment", big_comment), png_text("tEXt", "Source", big_comment), idat, iend});
  const Bytes jpeg = encode_jpeg(8, 8);
  const std::vector<LimitCase> cases = {
      {"PNG title beyond the text chunk cap", "a.png", png,
       build_write_record(std::string(9u << 20, 't'), "", {}, ""), false},
      {"PNG title within the cap", "b.png", png, build_write_record(std::string(1u << 20, 't'), "", {}, ""),
       true},
      {"PNG title beyond what the file's other text leaves", "c.png", png_with_text,
       build_write_record(std::string(2u << 20, 't'), "", {}, ""), false},
      {"PNG title beside the file's other text", "d.png", png_with_text, build_write_record("T", "", {}, ""),
       true},
      {"JPEG marker beyond one segment", "e.jpg", jpeg,
       build_write_record("", "", {}, "{\"m\":\"" + std::string(70000, 'm') + "\"}"), false},
      {"JPEG marker within one segment", "f.jpg", jpeg,
       build_write_record("", "", {}, "{\"m\":\"" + std::string(20000, 'm') + "\"}"), true},
  };
  TempFolder folder;
  for (const LimitCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = folder / c.file_name;
    write_file(path, c.bytes);
    auto result = velunari::write_metadata(path.string(), c.record);
    EXPECT_EQ(result.ok(), c.written) << (result.ok() ? "written" : result.error().describe());
    if (!result.ok() || !c.written) {
      EXPECT_EQ(read_file(path), c.bytes);
      continue;
    }
    auto back = velunari::read_metadata(path.string());
    ASSERT_TRUE(back.ok());
    for (const auto& [name, text] : c.record.xmp) {
      if (!text.empty()) {
        EXPECT_EQ(back->xmp[name].size(), text.size()) << name;
      }
    }
    if (const std::string* marker = velunari::find_text(c.record.exif, "UserComment");
        marker && !marker->empty()) {
      EXPECT_EQ(back->exif["UserComment"], *marker);
    }
  }
}

// A value that is not valid UTF-8 goes into the packet as it is, and the
// reader decodes it with replacement characters: the read-back expects that
// decoded form, so the write still succeeds.
TEST(WriteReadsBack, PngValueThatIsNotUtf8IsCheckedAsTheReaderDecodesIt) {
  const Bytes png = png_file({png_ihdr(4, 4), png_idat(4, 4), png_chunk("IEND", {})});
  TempFolder folder;
  const auto path = folder / "lossy.png";
  write_file(path, png);
  auto result = velunari::write_metadata(path.string(), build_write_record("a\xFF" "b", "", {}, ""));
  ASSERT_TRUE(result.ok()) << result.error().describe();
  auto back = velunari::read_metadata(path.string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->xmp["Headline"], "a\xEF\xBF\xBD" "b");
}

// A PNG that ends right behind a complete chunk, without IEND: written as
// the import reads it, with nothing added at its end; one without any image
// data still fails and stays as it was.
TEST(WriteReadsBack, PngWithoutIendIsWrittenWithoutOne) {
  const auto ihdr = png_ihdr(4, 4);
  const auto idat = png_idat(4, 4);
  const auto text = png_text("tEXt", "Comment", "after the image");
  TempFolder folder;
  for (const auto& [name, chunks] : std::vector<std::pair<std::string, std::vector<velunari::PngChunk>>>{
           {"ends after IDAT", {ihdr, idat}}, {"ends after a chunk behind IDAT", {ihdr, idat, text}}}) {
    SCOPED_TRACE(name);
    write_file(folder / "open.png", png_file(chunks));
    auto result = velunari::write_metadata((folder / "open.png").string(),
                                           build_write_record("New", "", {}, "{\"m\":1}"));
    ASSERT_TRUE(result.ok()) << result.error().describe();
    const Bytes out = read_file(folder / "open.png");
    const std::string layout = png_layout(out);
    EXPECT_EQ(layout.find("IEND"), std::string::npos) << layout;
    EXPECT_TRUE(layout.ends_with(chunks.size() == 2 ? "IDAT" : "IDAT tEXt:Comment")) << layout;
    EXPECT_EQ(png_image_data(out), png_image_data(png_file(chunks)));
    auto back = velunari::read_metadata((folder / "open.png").string());
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->xmp["Title"], "New");
    EXPECT_EQ(back->exif["UserComment"], "{\"m\":1}");
  }
  const Bytes no_image = png_file({ihdr, text});
  write_file(folder / "empty.png", no_image);
  EXPECT_FALSE(
      velunari::write_metadata((folder / "empty.png").string(), build_write_record("New", "", {}, "")).ok());
  EXPECT_EQ(read_file(folder / "empty.png"), no_image);
}

// Two eXIf chunks the reader reads: the change goes into the later one, which
// the reader lets win, and reads back; the earlier one stays byte for byte.
// An eXIf block the reader refuses is replaced in the byte order its first
// bytes still show.
TEST(WriteReadsBack, PngExifChangesGoWhereTheReaderTakesThem) {
  const auto ihdr = png_ihdr(4, 4);
  const auto idat = png_idat(4, 4);
  const auto iend = png_chunk("IEND", {});
  const Bytes first = fixtures::tiff_block(
      true, {{271, velunari::kExifAscii, 4, fixtures::ascii(std::string_view("One\0", 4))}});
  const Bytes second = fixtures::tiff_block(
      false, {{272, velunari::kExifAscii, 4, fixtures::ascii(std::string_view("Two\0", 4))}});
  TempFolder folder;
  const auto path = folder / "two.png";
  write_file(path, png_file({ihdr, png_chunk("eXIf", first), idat, png_chunk("eXIf", second), iend}));
  ASSERT_TRUE(velunari::write_metadata(path.string(), build_write_record("", "", {}, "{\"m\":2}")).ok());
  auto blocks = exif_chunks(read_file(path));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0], first);
  auto later = velunari::parse_tiff_exif(blocks[1]);
  ASSERT_TRUE(later.ok());
  EXPECT_EQ(later->order, velunari::ExifByteOrder::Big);
  EXPECT_EQ(later->map["UserComment"], "{\"m\":2}");
  EXPECT_EQ(later->map["Model"], "Two");
  auto back = velunari::read_metadata(path.string());
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->exif["UserComment"], "{\"m\":2}");
  EXPECT_EQ(back->exif["Make"], "One");

  // A little-endian block behind an APP1 "Exif" prefix, which the reader
  // refuses: its replacement is little-endian too.
  const Bytes prefixed = fixtures::concat({fixtures::ascii(std::string_view("Exif\0\0", 6)), first});
  write_file(path, png_file({ihdr, png_chunk("eXIf", prefixed), idat, iend}));
  ASSERT_TRUE(velunari::write_metadata(path.string(), build_write_record("", "", {}, "{\"m\":3}")).ok());
  blocks = exif_chunks(read_file(path));
  ASSERT_EQ(blocks.size(), 1u);
  auto replaced = velunari::parse_tiff_exif(blocks[0]);
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->order, velunari::ExifByteOrder::Little);
  EXPECT_EQ(replaced->map["UserComment"], "{\"m\":3}");
}

}  // namespace
