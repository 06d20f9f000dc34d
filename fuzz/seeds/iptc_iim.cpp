// Writes Photoshop APP13 payloads with IIM blocks (UTF-8 with a digest,
// Latin-1, undeclared, extended lengths) for the IIM target, and JPEG files
// holding them for the whole-file target.
#include "velunari/iptc_iim.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "seed_files.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

void append(Bytes& out, std::string_view bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A big-endian 16-bit length precedes the value: "old1" as 2:25 becomes 1C 02 19 00 04 and its
// four characters. Values must stay under 32768 bytes, because a set top bit in the length marks
// the extended form.
Bytes dataset(std::uint8_t record, std::uint8_t number, std::string_view value) {
  Bytes out{0x1C, record, number, static_cast<std::uint8_t>(value.size() >> 8),
            static_cast<std::uint8_t>(value.size())};
  append(out, value);
  return out;
}

Bytes resource(std::uint16_t id, const Bytes& data, std::string_view name = "") {
  Bytes out{'8',
            'B',
            'I',
            'M',
            static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id),
            static_cast<std::uint8_t>(name.size())};
  append(out, name);
  // The length byte and the name together must take an even number of bytes: "flag" makes 1 + 4 =
  // 5 and gets a zero, as does an empty name.
  if (name.size() % 2 == 0) out.push_back(0);
  // The size leaves out the padding added below, so the data {1} is stored with size 1 but takes
  // two bytes.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(data.size() >> shift));
  out.insert(out.end(), data.begin(), data.end());
  if (data.size() % 2) out.push_back(0);
  return out;
}

Bytes payload(std::initializer_list<Bytes> resources) {
  Bytes out(velunari::PHOTOSHOP_APP13_IDENTIFIER.begin(), velunari::PHOTOSHOP_APP13_IDENTIFIER.end());
  for (const Bytes& r : resources) out.insert(out.end(), r.begin(), r.end());
  return out;
}

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// SOI, the APP13 segment, a frame header and a short scan.
Bytes jpeg_with(const Bytes& app13) {
  // The length counts its own two bytes but not the marker, so app13 may hold at most 65533 bytes.
  Bytes jpeg{0xFF,
             0xD8,
             0xFF,
             velunari::kMarkerApp13,
             static_cast<std::uint8_t>((app13.size() + 2) >> 8),
             static_cast<std::uint8_t>(app13.size() + 2)};
  jpeg.insert(jpeg.end(), app13.begin(), app13.end());
  const Bytes tail{0xFF, 0xC0, 0, 11, 8, 0, 8, 0, 8,    1, 1,    0x11, 0,
                   0xFF, 0xDA, 0, 8,  1, 1, 0, 0, 0x3F, 0, 0x12, 0xFF, 0xD9};
  jpeg.insert(jpeg.end(), tail.begin(), tail.end());
  return jpeg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path root = argv[1];
  // ESC % G in 1:90 declares UTF-8. Values that begin with a zero byte need an explicit length,
  // since a plain literal would end there.
  const Bytes utf8 = concat(
      {dataset(1, 0, std::string("\0\4", 2)), dataset(1, 90, "\x1B%G"), dataset(2, 0, std::string("\0\4", 2)),
       dataset(2, 5, "Old title"), dataset(2, 25, "old1"), dataset(2, 25, "old2"), dataset(2, 80, "Ann"),
       dataset(2, 90, "Z\xC3\xBCrich"), dataset(2, 105, "Head"), dataset(2, 120, "Caption")});
  const Bytes latin1 = concat({dataset(1, 90, "\x1B.A"), dataset(2, 5, "Old"), dataset(2, 90, "Z\xFCrich"),
                               dataset(3, 10, "1"), dataset(2, 202, "\xFF\xD8")});
  // No 1:90 here, so nothing declares what 0xE9 means. The 2:116 entry is spelled out because
  // dataset() has no extended form: 80 02 announces two length bytes, which give 3 for "Rom".
  const Bytes undeclared = concat({dataset(2, 0, std::string("\0\4", 2)), dataset(2, 25, "caf\xE9"),
                                   Bytes{0x1C, 2, 116, 0x80, 0x02, 0x00, 0x03, 'R', 'o', 'm'}, Bytes{0, 0}});
  // Parentheses give sixteen bytes of value 1; braces would give the two bytes 16 and 1.
  const Bytes resolution(16, 1);
  const struct {
    const char* name;
    Bytes app13;
  } seeds[] = {
      {"utf8_digest", payload({resource(0x03ED, resolution), resource(0x0404, utf8),
                               resource(0x0425, Bytes(16, 0)), resource(0x040A, {1}, "flag")})},
      {"latin1", payload({resource(0x0404, latin1)})},
      {"undeclared", payload({resource(0x0404, undeclared), resource(0x0425, Bytes(16, 0))})},
  };
  // The "iim_" prefix keeps these names apart from those other seed writers put into
  // metadata_files.
  for (const auto& seed : seeds) {
    write(root / "iptc_iim", std::string(seed.name) + ".bin", seed.app13);
    write(root / "metadata_files", std::string("iim_") + seed.name + ".jpg", jpeg_with(seed.app13));
  }
  return 0;
}
