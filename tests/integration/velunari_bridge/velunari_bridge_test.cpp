/*
 * Checks the metadata bridge on JPEG and PNG files written to disk, and its two mapping steps on
 * records held in memory. The file tests write through write_fields, then compare the answer of
 * read_fields with what independent command-line tools find in the same file, so an error shared
 * by the bridge's own writer and reader still shows. They also compare the image data before and
 * after, since a metadata write must leave the picture alone. The table tests call
 * metadata_fields_from_record and build_write_record directly to fix which source wins and which
 * keys an input produces. The last file test sends overlapping writes from many threads and looks
 * for mixed or broken results.
 */
#include "services/velunari_bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <thread>

#include "async_test.h"
#include "bridge_calls.h"
#include "image_fixtures.h"
#include "velunari/jpeg.h"
#include "velunari/metadata.h"

namespace {

using fixtures::Bytes;
using fixtures::jpeg_scan;
using fixtures::read_file_bytes;
using fixtures::run_command;
using fixtures::shell_quote;
using Words = std::vector<std::string>;

// Plain ASCII on purpose of the checks below: exiv2 prints the Exif comment with "charset=Ascii"
// in front, and the tests search for exactly that prefix followed by this text.
const std::string kMarker =
    "{\"enorcn\":0,\"isgetty\":0,\"iskeywords\":1,\"method\":0,\"termforgebox\":\"Vornak\"}";
// One text covers a read-only file, a damaged JPEG, an unsupported format and a PNG without image
// data; only a missing file is told apart, by its own message.
const std::string kWriteFailure =
    "Failed to write metadata: IO error (check file/folder permissions or disk space)";

// The bridge's answers as plain values: the JSON object, or "error: <text>".
using bridge_calls::read_fields;
using bridge_calls::write_fields;

// The IDAT chunks, whole, in order.
Bytes png_idat_sequence(const Bytes& png) {
  Bytes out;
  // The first chunk starts after the 8-byte PNG signature.
  std::size_t pos = 8;
  // A chunk takes 12 bytes besides its data: 4 for the length, 4 for the type and 4 for the CRC.
  // An IHDR with 13 data bytes therefore spans 25 bytes, and the walk goes from 8 to 33.
  while (pos + 12 <= png.size()) {
    std::uint32_t length = (png[pos] << 24) | (png[pos + 1] << 16) | (png[pos + 2] << 8) | png[pos + 3];
    // A chunk whose stated length runs past the end stops the walk, so a truncated file yields the
    // chunks found so far instead of an out-of-range copy.
    if (pos + 12 + length > png.size()) break;
    if (std::string(png.begin() + pos + 4, png.begin() + pos + 8) == "IDAT") {
      // Length, type and CRC are copied along with the data, so two sequences are equal only if
      // the image data is also divided into the same chunks.
      out.insert(out.end(), png.begin() + pos, png.begin() + pos + 12 + length);
    }
    pos += 12 + length;
  }
  return out;
}

// Asks exiftool for JSON, which is an array with one object per file. -G1 puts the group in front
// of each key ("XMP-dc:Title"), so a test can tell which block a value came from, and -n gives
// plain numbers. Output that does not parse becomes an empty object rather than an exception; the
// callers' lookups then yield null and fail as ordinary expectations.
json exiftool_json(const std::string& path) {
  auto out = run_command("exiftool -j -G1 -n " + shell_quote(path) + " 2>/dev/null");
  EXPECT_EQ(out.status, 0) << out.output;
  auto parsed = json::parse(out.output, nullptr, false);
  return parsed.is_array() && !parsed.empty() ? parsed[0] : json::object();
}

// exiftool -validate warnings that are not explained by the layout we write.
// The allowlist: an Exif block made from the write record holds the pixel
// size as IFD0 ImageWidth and ImageHeight, and none of the tags a camera
// would add. (The resolutions are RATIONALs, so exiftool has nothing to say
// about them.)
std::vector<std::string> unexpected_validate_warnings(const std::string& path) {
  // Matched as substrings, because exiftool adds the tag's number and name after the "Missing
  // required" texts.
  static const std::vector<std::string> kAllowed = {
      "Missing required JPEG ExifIFD tag",
      "Missing required JPEG IFD0 tag",
      "Missing required PNG IFD0 tag",
      "IFD0 tag 0x0100 ImageWidth is not allowed in JPEG",
      "IFD0 tag 0x0101 ImageHeight is not allowed in JPEG",
  };
  auto out = run_command("exiftool -validate -warning -a -s3 " + shell_quote(path) + " 2>&1");
  std::vector<std::string> unexpected;
  std::size_t pos = 0;
  while (pos < out.output.size()) {
    std::size_t end = out.output.find('\n', pos);
    // The last line may lack its newline; then the rest of the output is taken and pos moves to
    // the end, which finishes the loop.
    std::string line = out.output.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? out.output.size() : end + 1;
    // Lines with the word "Warning", such as the count that -validate reports, are passed over;
    // what remains are the texts of the single warnings.
    if (line.empty() || line == "OK" || line.find("Warning") != std::string::npos) continue;
    bool allowed = false;
    for (const auto& text : kAllowed) allowed = allowed || line.find(text) != std::string::npos;
    if (!allowed) unexpected.push_back(line);
  }
  return unexpected;
}

// GoogleTest builds a new fixture object for each test, so every test gets its own dir_ and the
// tests can reuse file names.
class VelunariBridge : public ::testing::Test {
 protected:
  fixtures::ScratchDir dir_;
};

// A missing file, an unsupported format and a damaged JPEG all read as an empty object.
// read_fields would return a string starting with "error: " if the bridge reported a failure, so
// the comparison also proves that none is reported. The damaged file has an APP1 segment of length
// 1, less than the 2 bytes the length field itself counts.
TEST_F(VelunariBridge, ReadFailuresAnswerTheEmptyObject) {
  std::string gif = dir_.write("anim.gif", Bytes(100, 'G'));
  std::string damaged = dir_.write("damaged.jpg", fixtures::hex("FF D8 FF E1 00 01 00 00 00 00"));
  for (const std::string& path : {(dir_.path() / "missing.jpg").string(), gif, damaged}) {
    EXPECT_EQ(read_fields(path), json::object()) << path;
  }
}

TEST_F(VelunariBridge, WrittenJpegReadsBackAndIndependentReadersAgree) {
  Bytes original = fixtures::real_jpeg(48, 32);
  std::string path = dir_.write("photo.jpg", original);
  // The ampersand has to be escaped in XML and the last keyword is non-ASCII UTF-8, so both
  // escaping and encoding are exercised on the round trip.
  const Words keywords = {"sun & sea", "beach", "\xC3\xBCn\xC3\xAF"};
  ASSERT_EQ(write_fields(path, "Salt & pepper \"x\"", "A <desc> it's", keywords, kMarker), "ok");

  json fields = read_fields(path);
  // The whole object is compared, so an extra key fails as well as a missing one. The one title
  // argument comes back under two keys, and so does the description; the sizes are strings, not
  // numbers.
  EXPECT_EQ(fields, (json{{"Title", "Salt & pepper \"x\""},
                          {"Headline", "Salt & pepper \"x\""},
                          {"Description", "A <desc> it's"},
                          {"Caption-Abstract", "A <desc> it's"},
                          {"Keywords", keywords},
                          {"UserComment", kMarker},
                          {"ImageWidth", "48"},
                          {"ImageHeight", "32"},
                          {"MIMEType", "image/jpeg"},
                          {"FileType", "JPG"}}));

  json tool = exiftool_json(path);
  EXPECT_EQ(tool["XMP-dc:Title"], "Salt & pepper \"x\"");
  EXPECT_EQ(tool["XMP-dc:Description"], "A <desc> it's");
  EXPECT_EQ(tool["XMP-dc:Subject"], json(keywords));
  EXPECT_EQ(tool["XMP-photoshop:Headline"], "Salt & pepper \"x\"");
  EXPECT_EQ(tool["ExifIFD:UserComment"], kMarker);
  EXPECT_EQ(tool["XMP-xmp:UserComment"], kMarker);
  // The test never passes a resolution: build_write_record adds 350 to every record.
  EXPECT_EQ(tool["IFD0:XResolution"], 350);
  EXPECT_EQ(unexpected_validate_warnings(path), std::vector<std::string>{});

  // A second reader, with its own output format: language alternatives carry lang="x-default" and
  // the keyword bag is joined with ", ".
  auto exiv2 = run_command("exiv2 -pa " + shell_quote(path) + " 2>&1");
  EXPECT_EQ(exiv2.status, 0) << exiv2.output;
  for (const std::string& expected :
       {std::string("lang=\"x-default\" Salt & pepper \"x\""),
        std::string("lang=\"x-default\" A <desc> it's"), std::string("sun & sea, beach, \xC3\xBCn\xC3\xAF"),
        "charset=Ascii " + kMarker}) {
    EXPECT_NE(exiv2.output.find(expected), std::string::npos) << expected << "\n" << exiv2.output;
  }

  // The scan must be the same before and after, which a write that re-encoded the picture would
  // break.
  EXPECT_EQ(jpeg_scan(read_file_bytes(path)), jpeg_scan(original));
  EXPECT_EQ(run_command("identify " + shell_quote(path) + " >/dev/null 2>&1").status, 0);
}

TEST_F(VelunariBridge, WrittenPngReadsBackAndIndependentReadersAgree) {
  // The length is given because the chunk text holds a NUL between keyword and value: 7 + 1 + 2 =
  // 10 bytes. Without it the string_view would end after "Comment".
  Bytes original = fixtures::real_png(
      20, 10, {fixtures::png_chunk("tEXt", fixtures::ascii(std::string_view("Comment\0hi", 10)))});
  std::string path = dir_.write("image.png", original);
  ASSERT_EQ(write_fields(path, "Title", "Description", {"a", "b"}, kMarker), "ok");

  json fields = read_fields(path);
  EXPECT_EQ(fields["Title"], "Title");
  EXPECT_EQ(fields["Keywords"], json({"a", "b"}));
  EXPECT_EQ(fields["UserComment"], kMarker);
  EXPECT_EQ(fields["ImageWidth"], "20");
  EXPECT_EQ(fields["MIMEType"], "image/png");
  EXPECT_EQ(fields["FileType"], "PNG");

  json tool = exiftool_json(path);
  EXPECT_EQ(tool["XMP-dc:Title"], "Title");
  EXPECT_EQ(tool["XMP-dc:Description"], "Description");
  EXPECT_EQ(tool["XMP-dc:Subject"], json({"a", "b"}));
  EXPECT_EQ(tool["ExifIFD:UserComment"], kMarker);
  EXPECT_EQ(unexpected_validate_warnings(path), std::vector<std::string>{});
  auto exiv2 = run_command("exiv2 -pa " + shell_quote(path) + " 2>&1");
  EXPECT_NE(exiv2.output.find("charset=Ascii " + kMarker), std::string::npos) << exiv2.output;
  EXPECT_NE(exiv2.output.find("Xmp.dc.subject"), std::string::npos) << exiv2.output;

  EXPECT_EQ(png_idat_sequence(read_file_bytes(path)), png_idat_sequence(original));
  EXPECT_EQ(run_command("identify " + shell_quote(path) + " >/dev/null 2>&1").status, 0);
}

// Packets written by the two independent writers: element form and attribute form.
TEST_F(VelunariBridge, ReadsPacketsOfOtherWriters) {
  std::string by_exiftool = dir_.write("exiftool.jpg", fixtures::real_jpeg());
  ASSERT_EQ(
      run_command(
          "exiftool -q -overwrite_original -XMP-dc:Title='E T' -XMP-dc:Subject=k1 -XMP-dc:Subject='k 2' "
          "-XMP-photoshop:Headline='E H' -XMP-dc:Description='E & D' " +
          shell_quote(by_exiftool))
          .status,
      0);
  // The file has both dc:title "E T" and photoshop:Headline "E H"; the headline is answered as
  // Title too.
  json a = read_fields(by_exiftool);
  EXPECT_EQ(a["Title"], "E H");
  EXPECT_EQ(a["Headline"], "E H");
  EXPECT_EQ(a["Description"], "E & D");
  EXPECT_EQ(a["Keywords"], json({"k1", "k 2"}));

  std::string by_exiv2 = dir_.write("exiv2.jpg", fixtures::real_jpeg());
  ASSERT_EQ(run_command("exiv2 -M'set Xmp.dc.title lang=x-default V T' -M'set Xmp.photoshop.Headline V H' "
                        "-M'set Xmp.dc.subject XmpBag v1' -M'set Xmp.photoshop.Caption V C' " +
                        shell_quote(by_exiv2))
                .status,
            0);
  // exiv2 set only a photoshop:Caption and no dc:description, so "V C" has to fill both
  // Caption-Abstract and Description.
  json b = read_fields(by_exiv2);
  EXPECT_EQ(b["Title"], "V H");  // photoshop:Headline, an attribute in exiv2's packet
  EXPECT_EQ(b["Caption-Abstract"], "V C");
  EXPECT_EQ(b["Description"], "V C");
  EXPECT_EQ(b["Keywords"], json({"v1"}));
}

// An empty argument means "leave as it is", not "clear". build_write_record produces no key for an
// empty value, and the second write, which carries only a comment, must keep the title,
// description and keywords of the first.
TEST_F(VelunariBridge, EmptyInputsKeepOldValues) {
  std::string path = dir_.write("keep.jpg", fixtures::real_jpeg());
  ASSERT_EQ(write_fields(path, "T", "D", {"a", "b", "c"}, ""), "ok");
  ASSERT_EQ(write_fields(path, "", "", {}, "M"), "ok");
  json fields = read_fields(path);
  EXPECT_EQ(fields["Title"], "T");
  EXPECT_EQ(fields["Description"], "D");
  EXPECT_EQ(fields["Keywords"], json({"a", "b", "c"}));
  EXPECT_EQ(fields["UserComment"], "M");  // the Exif comment is answered whatever it holds
}

// Each failure comes back as an error text, unlike reading, where the same kinds of file give an
// empty object. Where the bytes are compared afterwards, the failed write must have left the file
// exactly as it was.
TEST_F(VelunariBridge, WriteFailures) {
  std::string missing = (dir_.path() / "missing.jpg").string();
  EXPECT_EQ(write_fields(missing, "T", "", {}, ""), "File not found: " + missing);

  Bytes jpeg = fixtures::real_jpeg();
  std::string read_only = dir_.write("ro.jpg", jpeg);
  ::chmod(read_only.c_str(), 0444);
  EXPECT_EQ(write_fields(read_only, "T", "", {}, ""), kWriteFailure);
  EXPECT_EQ(read_file_bytes(read_only), jpeg);

  std::string damaged = dir_.write("bad.jpg", fixtures::hex("FF D8 FF E1 00 01 00 00"));
  EXPECT_EQ(write_fields(damaged, "T", "", {}, ""), kWriteFailure);
  std::string gif = dir_.write("x.gif", Bytes(50, 'x'));
  EXPECT_EQ(write_fields(gif, "T", "", {}, ""), kWriteFailure);

  // A PNG that ends before its image data is not written out half-made.
  const Bytes cut = fixtures::png_file({fixtures::png_ihdr(4, 4)});
  std::string cut_png = dir_.write("cut.png", cut);
  EXPECT_EQ(write_fields(cut_png, "T", "", {}, ""), kWriteFailure);
  EXPECT_EQ(read_file_bytes(cut_png), cut);
}

// Fixes the precedence between the sources of a field without touching a file: the path passed in
// serves only for the two type fields and need not exist.
TEST(MetadataFields, FromRecords) {
  auto record = [](std::initializer_list<std::pair<const char*, const char*>> xmp,
                   std::initializer_list<std::pair<const char*, const char*>> exif, Words keywords = {}) {
    velunari::ImageMetadata r;
    for (auto [k, v] : xmp) r.xmp[k] = v;
    for (auto [k, v] : exif) r.exif[k] = v;
    r.keywords = std::move(keywords);
    return r;
  };
  const json jpeg_types = {{"MIMEType", "image/jpeg"}, {"FileType", "JPG"}};
  // Takes its argument by value, so the shared type fields are merged into a copy. For
  // with_types({}) the argument is a null json, which update turns into an object holding just the
  // two type fields.
  auto with_types = [&](json j) {
    j.update(jpeg_types);
    return j;
  };
  struct Case {
    const char* name;
    velunari::ImageMetadata record;
    json expected;
  };
  // Headline beats Title and Caption-Abstract beats Description, with Exif values filling only
  // what XMP lacks: in the last case Title stays "XT" although Exif has both a title and a
  // headline. The subject " a, ,b " is split at commas, trimmed and rid of its blank part, and its
  // "a" and "b" replace the list {"x"}; a list without a subject keeps its blanks. "{x" is kept as
  // a comment though it is not valid JSON, so the rule does not depend on parsing.
  const std::vector<Case> cases = {
      {"headline wins title", record({{"Headline", "H"}, {"Title", "T"}}, {}),
       with_types({{"Title", "H"}, {"Headline", "H"}})},
      {"caption wins description", record({{"Caption-Abstract", "C"}, {"Description", "D"}}, {}),
       with_types({{"Description", "C"}, {"Caption-Abstract", "C"}})},
      {"subject split", record({{"Subject", " a, ,b "}}, {}, {"x"}),
       with_types({{"Subject", {"a", "b"}}, {"Keywords", {"a", "b"}}})},
      {"keyword list unchanged", record({}, {}, {" a ", "b"}), with_types({{"Keywords", {" a ", "b"}}})},
      {"no keywords, no key", record({{"Title", "T"}}, {}), with_types({{"Title", "T"}})},
      {"plain xmp comment dropped", record({{"UserComment", "hello"}}, {}), with_types({})},
      {"json xmp comment kept", record({{"UserComment", "{x"}}, {}), with_types({{"UserComment", "{x"}})},
      {"marker xmp comment kept", record({{"UserComment", "a \"termforgebox\" b"}}, {}),
       with_types({{"UserComment", "a \"termforgebox\" b"}})},
      {"exif comment wins", record({{"UserComment", "{x}"}}, {{"UserComment", "plain"}}),
       with_types({{"UserComment", "plain"}})},
      {"exif fallbacks and size",
       record({{"Title", "XT"}}, {{"Title", "ET"},
                                  {"Description", "ED"},
                                  {"Headline", "EH"},
                                  {"ImageWidth", "5"},
                                  {"ImageHeight", "6"}}),
       with_types({{"Title", "XT"},
                   {"Description", "ED"},
                   {"Headline", "EH"},
                   {"ImageWidth", "5"},
                   {"ImageHeight", "6"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(metadata_fields_from_record(c.record, "/a/b.jpg"), c.expected) << c.name;
  }

  // FileType is the upper-cased extension, so "JpEg" gives JPEG where "jpg" gives JPG, while only
  // JPEG and PNG get an image MIME type. A missing extension and one that is not valid UTF-8 both
  // give UNKNOWN; the byte 0xFF must not reach the JSON, which could not be serialised with it.
  const std::vector<std::pair<std::string, json>> types = {
      {"x.JpEg", {{"MIMEType", "image/jpeg"}, {"FileType", "JPEG"}}},
      {"x.png", {{"MIMEType", "image/png"}, {"FileType", "PNG"}}},
      {"x.gif", {{"MIMEType", "application/octet-stream"}, {"FileType", "GIF"}}},
      {"README", {{"MIMEType", "application/octet-stream"}, {"FileType", "UNKNOWN"}}},
      {"x.\xFF", {{"MIMEType", "application/octet-stream"}, {"FileType", "UNKNOWN"}}},
  };
  for (const auto& [path, expected] : types) {
    EXPECT_EQ(metadata_fields_from_record({}, path), expected) << path;
  }
}

TEST(BuildWriteRecord, Table) {
  // Copies the map into a std::map so that it can be compared with the literal tables below.
  auto sorted = [](const velunari::TextMap& m) {
    return std::map<std::string, std::string>(m.begin(), m.end());
  };
  // One title fills Title and Headline in all three blocks. The blocks differ otherwise: the
  // comment goes to Exif and XMP but not IPTC, the resolutions go to Exif alone, and the joined
  // keywords go to IPTC and XMP, with the separate list kept beside them.
  auto full = build_write_record("T", "D", {"a", "b", "c"}, "M");
  EXPECT_EQ(full.keywords, (Words{"a", "b", "c"}));
  EXPECT_EQ(sorted(full.exif), (std::map<std::string, std::string>{{"Title", "T"},
                                                                   {"Headline", "T"},
                                                                   {"Description", "D"},
                                                                   {"UserComment", "M"},
                                                                   {"XResolution", "350"},
                                                                   {"YResolution", "350"}}));
  EXPECT_EQ(sorted(full.iptc),
            (std::map<std::string, std::string>{
                {"Keywords", "a,b,c"}, {"Title", "T"}, {"Headline", "T"}, {"Description", "D"}}));
  EXPECT_EQ(sorted(full.xmp), (std::map<std::string, std::string>{{"Subject", "a,b,c"},
                                                                  {"Keywords", "a,b,c"},
                                                                  {"Headline", "T"},
                                                                  {"Title", "T"},
                                                                  {"Caption-Abstract", "D"},
                                                                  {"Description", "D"},
                                                                  {"UserComment", "M"}}));
  // With nothing to write, only the two resolutions remain. An empty string stored under a key
  // here could overwrite a value already in the file.
  auto empty = build_write_record("", "", {}, "");
  EXPECT_TRUE(empty.keywords.empty());
  EXPECT_TRUE(empty.iptc.empty());
  EXPECT_TRUE(empty.xmp.empty());
  EXPECT_EQ(sorted(empty.exif),
            (std::map<std::string, std::string>{{"XResolution", "350"}, {"YResolution", "350"}}));
}

// Twenty writes of one image at once, and writes of photo.jpg and photo.png
// (one temporary path) at once: every file stays valid and holds one of the
// records written.
TEST_F(VelunariBridge, ConcurrentWritesNeverCorrupt) {
  std::string jpeg = dir_.write("photo.jpg", fixtures::real_jpeg(64, 64));
  std::string png = dir_.write("photo.png", fixtures::real_png(16, 16));
  std::set<std::string> titles;
  std::vector<std::thread> threads;
  // Sized before the threads start: 20 JPEG writes and 2 PNG writes. Each thread assigns only its
  // own element and the vector never grows, so no lock is needed.
  std::vector<std::string> answers(22);
  for (int i = 0; i < 20; ++i) {
    titles.insert("title " + std::to_string(i));
    // The index is captured by value because the loop changes it while earlier threads run;
    // everything else is by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, i] {
      answers[i] = write_fields(jpeg, "title " + std::to_string(i), "d", {"k" + std::to_string(i)}, kMarker);
    });
  }
  threads.emplace_back([&] { answers[20] = write_fields(png, "png one", "", {}, ""); });
  threads.emplace_back([&] { answers[21] = write_fields(png, "png two", "", {}, ""); });
  for (auto& t : threads) t.join();
  for (const auto& answer : answers) EXPECT_EQ(answer, "ok");

  json fields = read_fields(jpeg);
  // Stops the test here if the title is missing, since get<std::string>() on a null value below
  // would throw.
  ASSERT_TRUE(fields.contains("Title")) << fields;
  EXPECT_TRUE(titles.contains(fields["Title"].get<std::string>()));
  // Drops the 6 characters of "title ", so "title 13" leaves "13" and the keyword must be "k13".
  // Title and keywords then come from the same write, not from two that were mixed.
  std::string n = fields["Title"].get<std::string>().substr(6);
  EXPECT_EQ(fields["Keywords"], json({"k" + n}));
  EXPECT_EQ(run_command("identify " + shell_quote(jpeg) + " >/dev/null 2>&1").status, 0);
  json png_fields = read_fields(png);
  EXPECT_TRUE(png_fields["Title"] == "png one" || png_fields["Title"] == "png two") << png_fields;
  EXPECT_EQ(run_command("identify " + shell_quote(png) + " >/dev/null 2>&1").status, 0);
  // Neither the JPEG nor the PNG writes may leave their shared temporary file behind.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "photo.tmp_b"));
}

}  // namespace
