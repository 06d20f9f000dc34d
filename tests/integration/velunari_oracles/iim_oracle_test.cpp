// An old IPTC-IIM block takes the words a write sets: exiftool (its IPTC and
// XMP groups and its MWG composites) and exiv2 (-pi, -px) read the same
// title, description and keywords after one write and after 200, and every
// other dataset and Photoshop resource reads as before.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "../velunari_bridge/bridge_calls.h"
#include "command_client.h"
#include "image_fixtures.h"
#include "services/velunari_bridge.h"
#include "velunari/iptc_iim.h"

namespace iim_oracles {

using fixtures::be16;
using fixtures::be32;
using fixtures::Bytes;
using fixtures::concat;
using fixtures::run_command;
using fixtures::shell_quote;
using Words = std::vector<std::string>;

// --- readers ------------------------------------------------------------------

nlohmann::json exiftool_json(const std::string& path, const std::string& options) {
  const auto out = run_command("exiftool -j -a -G1 " + options + " " + shell_quote(path));
  EXPECT_EQ(out.status, 0) << out.output;
  auto parsed = nlohmann::json::parse(out.output, nullptr, false);
  EXPECT_TRUE(parsed.is_array()) << out.output;
  return parsed.is_array() && !parsed.empty() ? parsed[0] : nlohmann::json::object();
}

// A tag's values as a list (exiftool gives a single one as a string).
Words values_of(const nlohmann::json& tags, const std::string& key) {
  Words out;
  auto found = tags.find(key);
  if (found == tags.end()) return out;
  if (found->is_array()) {
    for (const auto& item : *found) out.push_back(item.is_string() ? item.get<std::string>() : item.dump());
  } else {
    out.push_back(found->is_string() ? found->get<std::string>() : found->dump());
  }
  return out;
}

std::string value_of(const nlohmann::json& tags, const std::string& key) {
  const Words values = values_of(tags, key);
  return values.empty() ? std::string("<none>") : values.front();
}

// exiv2's lines of `mode` (-pi, -px) as key to values in order, and every
// line it printed besides (warnings, errors).
struct Exiv2View {
  std::map<std::string, Words> values;
  std::string complaints;
  // The values of `key`, none when it is absent.
  Words of(const std::string& key) const {
    auto found = values.find(key);
    return found == values.end() ? Words{} : found->second;
  }
};

Exiv2View exiv2_view(const std::string& path, const std::string& mode) {
  Exiv2View view;
  std::istringstream in(run_command("exiv2 " + mode + " " + shell_quote(path)).output);
  for (std::string line; std::getline(in, line);) {
    std::istringstream fields(line);
    std::string key, type;
    std::size_t count = 0;
    if (!(fields >> key >> type >> count) || (!key.starts_with("Iptc.") && !key.starts_with("Xmp."))) {
      view.complaints += line + "\n";
      continue;
    }
    std::string value;
    std::getline(fields, value);
    value.erase(0, value.find_first_not_of(' '));
    view.values[key].push_back(value);
  }
  return view;
}

std::string joined(const Words& words) {
  std::string out;
  for (const std::string& word : words) out += (out.empty() ? "" : ", ") + word;
  return out;
}

// The first `limit` bytes of `text`, cut where a character begins.
std::string cut(const std::string& text, std::size_t limit) {
  if (text.size() <= limit) return text;
  while (limit > 0 && (static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
  return text.substr(0, limit);
}

struct Written {
  std::string title;
  std::string description;
  Words keywords;
};

// Fields of the old block the write keeps, as exiftool reads them
// (By-line, City, CopyrightNotice) and as exiv2 names them.
const std::vector<std::pair<std::string, std::string>> kKeptFields = {
    {"IPTC:By-line", "Iptc.Application2.Byline"},
    {"IPTC:City", "Iptc.Application2.City"},
    {"IPTC:CopyrightNotice", "Iptc.Application2.Copyright"}};

// What every reader shows of `path` once `written` is in it; `before` is
// exiftool's view before the first write, whose other tags must read the
// same; `had_headline` and `had_digest` tell what the old block held.
void expect_readers_agree(const std::string& path, const Written& written, const nlohmann::json& before,
                          bool had_headline, bool had_digest) {
  const nlohmann::json after = exiftool_json(path, "");
  const std::string title_iim = cut(written.title, velunari::kIimObjectNameLimit);
  // IIM, as exiftool reads it.
  EXPECT_EQ(value_of(after, "IPTC:CodedCharacterSet"), "UTF8");
  EXPECT_EQ(value_of(after, "IPTC:ObjectName"), title_iim);
  EXPECT_EQ(value_of(after, "IPTC:Headline"), had_headline ? written.title : "<none>");
  EXPECT_EQ(value_of(after, "IPTC:Caption-Abstract"), written.description);
  EXPECT_EQ(values_of(after, "IPTC:Keywords"), written.keywords);
  // XMP.
  EXPECT_EQ(value_of(after, "XMP-dc:Title"), written.title);
  EXPECT_EQ(value_of(after, "XMP-dc:Description"), written.description);
  EXPECT_EQ(values_of(after, "XMP-dc:Subject"), written.keywords);
  // The digest, where there was one, is the new block's; none is added.
  if (had_digest) {
    EXPECT_EQ(value_of(after, "Photoshop:IPTCDigest"), value_of(after, "File:CurrentIPTCDigest"));
  } else {
    EXPECT_FALSE(after.contains("Photoshop:IPTCDigest"));
  }
  // MWG's composites follow.
  const nlohmann::json mwg = exiftool_json(path, "-use MWG -MWG:Description -MWG:Keywords");
  EXPECT_EQ(value_of(mwg, "MWG:Description"), written.description);
  EXPECT_EQ(values_of(mwg, "MWG:Keywords"), written.keywords);
  // Nothing else changed, the kept texts included, and no complaint.
  const std::set<std::string> written_tags = {"IPTC:ObjectName",        "IPTC:Headline",
                                              "IPTC:Caption-Abstract",  "IPTC:Keywords",
                                              "IPTC:CodedCharacterSet", "IPTC:EnvelopeRecordVersion",
                                              "Photoshop:IPTCDigest",   "ExifTool:Warning"};
  for (const auto& [key, value] : before.items()) {
    if (written_tags.contains(key) || key.starts_with("XMP") || key.starts_with("IFD0:") ||
        key.starts_with("ExifIFD:") || key.starts_with("System:") || key.starts_with("File:") ||
        key.starts_with("ExifTool:") || key.starts_with("Composite:"))
      continue;
    EXPECT_EQ(after.value(key, nlohmann::json()), value) << key;
  }
  EXPECT_FALSE(after.contains("ExifTool:Warning")) << after.value("ExifTool:Warning", "");

  // exiv2 reads the same words from both.
  const Exiv2View iptc = exiv2_view(path, "-pi");
  EXPECT_EQ(iptc.complaints, "");
  EXPECT_EQ(iptc.of("Iptc.Application2.ObjectName"), Words{title_iim});
  EXPECT_EQ(iptc.of("Iptc.Application2.Caption"), Words{written.description});
  EXPECT_EQ(iptc.of("Iptc.Application2.Keywords"), written.keywords);
  EXPECT_EQ(iptc.of("Iptc.Envelope.CharacterSet"), Words{"\x1B%G"});
  for (const auto& [tool_key, exiv2_key] : kKeptFields) {
    if (!before.contains(tool_key)) continue;
    EXPECT_EQ(iptc.of(exiv2_key), Words{value_of(before, tool_key)}) << exiv2_key;
  }
  const Exiv2View xmp = exiv2_view(path, "-px");
  EXPECT_EQ(xmp.complaints, "");
  EXPECT_EQ(xmp.of("Xmp.dc.title"), Words{"lang=\"x-default\" " + written.title});
  EXPECT_EQ(xmp.of("Xmp.dc.description"), Words{"lang=\"x-default\" " + written.description});
  EXPECT_EQ(xmp.of("Xmp.dc.subject"), Words{joined(written.keywords)});
}

// --- old blocks ---------------------------------------------------------------

void run_exiftool(const std::string& path, const std::string& arguments) {
  const auto out = run_command("exiftool -q -overwrite_original " + arguments + " " + shell_quote(path));
  ASSERT_EQ(out.status, 0) << out.output;
}

Bytes md5(const Bytes& bytes) {
  Bytes digest(16);
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

Bytes dataset(std::uint8_t record, std::uint8_t number, std::string_view value) {
  return concat(
      {{0x1C, record, number}, be16(static_cast<std::uint16_t>(value.size())), fixtures::ascii(value)});
}

Bytes resource(std::uint16_t id, const Bytes& data, std::string_view name = "") {
  Bytes out = concat(
      {fixtures::ascii("8BIM"), be16(id), {static_cast<std::uint8_t>(name.size())}, fixtures::ascii(name)});
  if (name.size() % 2 == 0) out.push_back(0);
  out = concat({out, be32(static_cast<std::uint32_t>(data.size())), data});
  if (data.size() % 2) out.push_back(0);
  return out;
}

Bytes app13(std::initializer_list<Bytes> resources) {
  Bytes payload(velunari::PHOTOSHOP_APP13_IDENTIFIER.begin(), velunari::PHOTOSHOP_APP13_IDENTIFIER.end());
  for (const Bytes& r : resources) payload = concat({payload, r});
  return fixtures::jpeg_segment(velunari::kMarkerApp13, payload);
}

const char* const kOldWords =
    " -IPTC:ObjectName='Old title' -IPTC:Caption-Abstract='Old caption'"
    " -IPTC:Keywords=old1 -IPTC:Keywords=old2 -IPTC:Keywords=old3";

struct OldBlock {
  const char* name;
  std::string path;
  bool headline;
  bool digest;
};

// Blocks as exiftool makes them: declared UTF-8 with a current digest and
// an XMP packet of the old words; declared Latin-1 without a digest; and
// undeclared (Windows-1252) with a stale digest, which MWG readers take as
// IIM being newer than XMP. And one made by hand: a block beside a
// resolution resource, a digest and a named copyright flag of one byte.
std::vector<OldBlock> old_blocks(const fixtures::ScratchDir& dir) {
  std::vector<OldBlock> blocks;
  const Bytes jpeg = fixtures::real_jpeg(64, 48);
  auto made = [&](const char* name, const std::string& arguments, bool headline, bool digest) {
    const std::string path = dir.write(std::string(name) + ".jpg", jpeg);
    run_exiftool(path, arguments);
    blocks.push_back({name, path, headline, digest});
  };
  made(
      "utf8",
      std::string("-IPTC:CodedCharacterSet=UTF8") + kOldWords +
          " -IPTC:Headline='Old headline' -IPTC:By-line='Ann Example' -IPTC:City='Zürich'"
          " -IPTC:CopyrightNotice='© Ann Example' -XMP-dc:Title='Old title' -XMP-dc:Description='Old caption'"
          " -XMP-dc:Subject=old1 -Photoshop:IPTCDigest=new",
      true, true);
  made("latin1",
       std::string("-IPTC:CodedCharacterSet='ESC . A'") + kOldWords +
           " -IPTC:By-line='Renée Dupont' -IPTC:City='Zürich' -IPTC:CopyrightNotice='© Renée'",
       false, false);
  made("undeclared",
       std::string("-charset iptc=latin") + kOldWords +
           " -IPTC:City='Köln' -IPTC:CopyrightNotice='€ 5 Ann' -XMP-dc:Subject=xmp-old"
           " -Photoshop:IPTCDigest=00112233445566778899aabbccddeeff",
       false, true);

  const Bytes iim =
      concat({dataset(1, 0, std::string("\0\4", 2)), dataset(1, 90, "\x1B%G"),
              dataset(2, 0, std::string("\0\4", 2)), dataset(2, 5, "Old title"), dataset(2, 25, "old1"),
              dataset(2, 80, "Ann Example"), dataset(2, 90, "Zürich"), dataset(2, 105, "Old headline"),
              dataset(2, 116, "© Ann Example"), dataset(2, 120, "Old caption")});
  const Bytes resolution = fixtures::hex("01 2C 00 00 00 01 00 02 01 2C 00 00 00 01 00 02");
  const Bytes hand_made = fixtures::jpeg_with_segments(
      jpeg, {app13({resource(0x03ED, resolution), resource(0x0404, iim), resource(0x0425, md5(iim)),
                    resource(0x040A, {1}, "flag")})});
  blocks.push_back({"hand-made", dir.write("hand-made.jpg", hand_made), true, true});
  return blocks;
}

// A title whose 64th byte is inside "é", a description with more than
// ASCII and 49 keywords.
Written long_title_and_49_keywords() {
  Written written;
  written.title = "Fishing boats moored in a quiet harbour at dawn, by the old café terrace";
  written.description = "Früh am Morgen: Boote im Hafen, Nebel über dem Wasser — 東京 & Zürich";
  for (int i = 0; i < 49; ++i)
    written.keywords.push_back("keyword " + std::to_string(i) + (i % 7 ? "" : " ångström"));
  return written;
}

TEST(IimOracles, OldBlocksTakeTheWrittenWordsAndKeepTheRest) {
  fixtures::ScratchDir dir;
  const Written written = long_title_and_49_keywords();
  ASSERT_EQ(written.title.substr(63, 2), "é");
  for (const OldBlock& block : old_blocks(dir)) {
    SCOPED_TRACE(block.name);
    const nlohmann::json before = exiftool_json(block.path, "");
    ASSERT_EQ(value_of(before, "IPTC:ObjectName"), "Old title");
    ASSERT_EQ(before.contains("Photoshop:IPTCDigest"), block.digest);
    const Exiv2View exiv2_before = exiv2_view(block.path, "-pi");
    std::printf(
        "[ before ] %s: exiftool IPTC:ObjectName %s, IPTC:Keywords %s, IPTC:City %s, MWG:Keywords %s;"
        " exiv2 City %s\n",
        block.name, value_of(before, "IPTC:ObjectName").c_str(),
        joined(values_of(before, "IPTC:Keywords")).c_str(), value_of(before, "IPTC:City").c_str(),
        joined(values_of(exiftool_json(block.path, "-use MWG -MWG:Keywords"), "MWG:Keywords")).c_str(),
        joined(exiv2_before.of("Iptc.Application2.City")).c_str());

    ASSERT_EQ(
        bridge_calls::write_fields(block.path, written.title, written.description, written.keywords, ""),
        "ok");
    expect_readers_agree(block.path, written, before, block.headline, block.digest);
    const nlohmann::json after = exiftool_json(block.path, "");
    std::printf(
        "[ after  ] %s: exiftool IPTC:ObjectName %s, IPTC:Keywords %zu, IPTC:City %s; exiv2 City %s\n",
        block.name, value_of(after, "IPTC:ObjectName").c_str(), values_of(after, "IPTC:Keywords").size(),
        value_of(after, "IPTC:City").c_str(),
        joined(exiv2_view(block.path, "-pi").of("Iptc.Application2.City")).c_str());
  }
}

// --- repeated writes ----------------------------------------------------------

// The APP13 segments of a JPEG, in file order.
std::vector<Bytes> app13_segments(const Bytes& jpeg) {
  std::vector<Bytes> segments;
  for (velunari::JpegSegmentCursor cursor(jpeg, 2);;) {
    const velunari::JpegItem item = cursor.next();
    if (item.kind != velunari::JpegItem::Kind::Segment) break;
    if (item.code == velunari::kMarkerApp13)
      segments.emplace_back(jpeg.begin() + item.position,
                            jpeg.begin() + item.payload_offset + item.payload_size);
  }
  return segments;
}

// Write `n`'s result: every text carries "Iq<n>x" (three digits), so that
// the file shows which writes left words in it.
std::string token(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "Iq%03dx", n);
  return text;
}

std::set<int> tokens_of(const Bytes& bytes) {
  std::set<int> found;
  for (std::size_t at = 0; at + 6 <= bytes.size(); ++at) {
    if (bytes[at] == 'I' && bytes[at + 1] == 'q' && bytes[at + 5] == 'x' && std::isdigit(bytes[at + 2]) &&
        std::isdigit(bytes[at + 3]) && std::isdigit(bytes[at + 4]))
      found.insert((bytes[at + 2] - '0') * 100 + (bytes[at + 3] - '0') * 10 + (bytes[at + 4] - '0'));
  }
  return found;
}

// A generated result of varying size: a title of 40-139 bytes with "ü"
// where the cut may fall, 10-49 keywords.
Written result_of_write(int n) {
  Written written;
  written.title = "Title " + token(n) + " harbour ";
  const std::size_t size = 40 + static_cast<std::size_t>(n * 37 % 100);
  while (written.title.size() < size) written.title += "boats über ";
  written.title = cut(written.title, size);
  while (!written.title.empty() && written.title.back() == ' ') written.title.pop_back();
  written.description = "Description " + token(n) + std::string(static_cast<std::size_t>(n % 50), '.');
  for (int i = 0; i < 10 + n * 13 % 40; ++i) written.keywords.push_back(token(n) + "k" + std::to_string(i));
  return written;
}

std::string save(const std::string& path, const Written& written) {
  const CommandReply reply = call_command("save_single_image", {{"method", 0},
                                                                {"filePath", path},
                                                                {"jsonData",
                                                                 {{"title_en", written.title},
                                                                  {"description_en", written.description},
                                                                  {"keywords_en", written.keywords}}}});
  return reply.ok() ? reply.value->dump() : *reply.error;
}

// Written 200 times through the write-back: after each write the file holds
// only that write's words, and its APP13 segment is byte for byte what one
// write of the same result makes of the original (nothing accumulates). The
// readers agree after the last one; the reset then leaves the block as it
// is.
TEST(IimOracles, TwoHundredWritesAndTheReset) {
  fixtures::ScratchDir dir;
  for (const OldBlock& block : old_blocks(dir)) {
    if (std::string_view(block.name) != "utf8" && std::string_view(block.name) != "hand-made") continue;
    SCOPED_TRACE(block.name);
    const Bytes original = fixtures::read_file_bytes(block.path);
    const nlohmann::json before = exiftool_json(block.path, "");
    constexpr int kWrites = 200;
    for (int n = 1; n <= kWrites; ++n) {
      const Written written = result_of_write(n);
      ASSERT_EQ(save(block.path, written), R"({"writefile":"success"})") << "write " << n;
      const Bytes bytes = fixtures::read_file_bytes(block.path);
      ASSERT_EQ(tokens_of(bytes), std::set<int>{n}) << "write " << n;
      if (n == 1 || n % 50 == 0) {
        fixtures::ScratchDir once;
        const std::string copy = once.write("once.jpg", original);
        ASSERT_EQ(save(copy, written), R"({"writefile":"success"})");
        ASSERT_EQ(app13_segments(bytes), app13_segments(fixtures::read_file_bytes(copy))) << "write " << n;
      }
    }
    expect_readers_agree(block.path, result_of_write(kWrites), before, block.headline, block.digest);

    const auto segments = app13_segments(fixtures::read_file_bytes(block.path));
    const CommandReply reset = call_command("remove_metadata", {{"filePath", block.path}, {"json", ""}});
    ASSERT_TRUE(reset.ok()) << *reset.error;
    EXPECT_EQ(app13_segments(fixtures::read_file_bytes(block.path)), segments);
  }
}

// --- what is left alone ---------------------------------------------------------

// A file without IIM gets none; a PNG's IPTC profile stays as exiftool wrote
// it; blocks that do not parse, declare a character set that cannot be
// converted, or spread over two segments stay byte for byte while the write
// goes on; the reset writes only its marker; the import reads no IIM.
TEST(IimOracles, WhatTheWriteLeavesAlone) {
  fixtures::ScratchDir dir;
  const Written written = long_title_and_49_keywords();
  const auto write = [&](const std::string& path) {
    return bridge_calls::write_fields(path, written.title, written.description, written.keywords, "");
  };

  const std::string plain = dir.write("plain.jpg", fixtures::real_jpeg(32, 24));
  ASSERT_EQ(write(plain), "ok");
  EXPECT_EQ(app13_segments(fixtures::read_file_bytes(plain)), std::vector<Bytes>{});
  EXPECT_EQ(exiv2_view(plain, "-pi").values, (std::map<std::string, Words>{}));

  const std::string png = dir.write("old.png", fixtures::real_png(16, 12));
  run_exiftool(png, kOldWords);
  ASSERT_EQ(write(png), "ok");
  const nlohmann::json png_tags = exiftool_json(png, "");
  EXPECT_EQ(value_of(png_tags, "IPTC:ObjectName"), "Old title");
  EXPECT_EQ(values_of(png_tags, "IPTC:Keywords"), (Words{"old1", "old2", "old3"}));
  EXPECT_EQ(value_of(png_tags, "XMP-dc:Title"), written.title);

  const Bytes jpeg = fixtures::real_jpeg(32, 24);
  const Bytes old_block = concat({dataset(1, 90, "\x1B%G"), dataset(2, 5, "Old title")});
  const Bytes old_segment = app13({resource(0x0404, old_block)});
  struct Left {
    const char* name;
    std::vector<Bytes> segments;
  };
  const std::vector<Left> left = {
      {"dataset past the end",
       {app13({resource(0x0404, concat({old_block, fixtures::hex("1C 02 19 00 40 41")}))})}},
      {"resource past the end",
       {fixtures::jpeg_segment(velunari::kMarkerApp13,
                               concat({fixtures::ascii(std::string("Photoshop 3.0\0", 14)),
                                       fixtures::hex("38 42 49 4D 04 04 00 00 00 00 01 00"), old_block}))}},
      {"ISO 2022 Japanese declared",
       {app13({resource(0x0404, concat({dataset(1, 90, "\x1B$B"), dataset(2, 5, "Old title")}))})}},
      {"two segments", {old_segment, old_segment}},
  };
  for (const Left& c : left) {
    SCOPED_TRACE(c.name);
    Bytes file = jpeg;
    for (auto segment = c.segments.rbegin(); segment != c.segments.rend(); ++segment)
      file = fixtures::jpeg_with_segments(file, {*segment});
    const std::string path = dir.write("left.jpg", file);
    ASSERT_EQ(write(path), "ok");
    EXPECT_EQ(app13_segments(fixtures::read_file_bytes(path)), c.segments);
    EXPECT_EQ(value_of(exiftool_json(path, ""), "XMP-dc:Title"), written.title);
  }

  // The reset leaves the block's words as it leaves the XMP words, also
  // where the two differ; the import reads neither the block nor its digest.
  const std::string both = dir.write("both.jpg", jpeg);
  run_exiftool(both, std::string("-IPTC:CodedCharacterSet=UTF8 -Photoshop:IPTCDigest=new") + kOldWords +
                         " -XMP-dc:Title='XMP title' -XMP-dc:Description='XMP caption' -XMP-dc:Subject=xmp1");
  const auto segments = app13_segments(fixtures::read_file_bytes(both));
  const CommandReply reset = call_command("remove_metadata", {{"filePath", both}, {"json", ""}});
  ASSERT_TRUE(reset.ok()) << *reset.error;
  EXPECT_EQ(app13_segments(fixtures::read_file_bytes(both)), segments);
  const std::string only_iim = dir.write("only-iim.jpg", jpeg);
  run_exiftool(only_iim, std::string("-IPTC:CodedCharacterSet=UTF8 -Photoshop:IPTCDigest=new") + kOldWords);
  const json fields = bridge_calls::read_fields(only_iim);
  EXPECT_FALSE(fields.contains("Title")) << fields.dump();
  EXPECT_FALSE(fields.contains("Description")) << fields.dump();
  EXPECT_FALSE(fields.contains("Keywords")) << fields.dump();
}

// A block that the new words would push past its segment's limit fails the
// write with the too-large text, and the file stays byte for byte.
TEST(IimOracles, BlockThatOutgrowsItsSegmentFailsTheWrite) {
  fixtures::ScratchDir dir;
  const Bytes iim = concat({dataset(1, 90, "\x1B%G"), dataset(2, 5, "Old title")});
  const std::size_t used = velunari::PHOTOSHOP_APP13_IDENTIFIER.size() + resource(0x0404, iim).size() + 12;
  const Bytes filler = resource(0x0FA0, Bytes((65533 - used) & ~std::size_t{1}, 0x55));
  const Bytes file =
      fixtures::jpeg_with_segments(fixtures::real_jpeg(32, 24), {app13({filler, resource(0x0404, iim)})});
  const std::string path = dir.write("full.jpg", file);
  const Written written = long_title_and_49_keywords();
  EXPECT_EQ(bridge_calls::write_fields(path, written.title, written.description, written.keywords, ""),
            kValueTooLargeFailure);
  EXPECT_EQ(fixtures::read_file_bytes(path), file);
}

}  // namespace iim_oracles
