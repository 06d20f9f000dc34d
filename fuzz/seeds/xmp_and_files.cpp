// Seeds for the XMP reader (packets of this writer and of other writers'
// shapes) and for whole-file read and write (small JPEG and PNG files).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "seed_files.h"
#include "velunari/exif.h"
#include "velunari/jpeg.h"
#include "velunari/png.h"
#include "velunari/xmp.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The "&" in a keyword and in the title has to be escaped in XML, and the comment brings quotes
// and braces along.
std::string own_packet() {
  velunari::ImageMetadata record;
  record.keywords = {"sun & sea", "beach"};
  record.iptc["Title"] = "Salt & pepper";
  record.xmp["Headline"] = "H";
  record.xmp["Caption-Abstract"] = "C";
  record.xmp["UserComment"] = "{\"termforgebox\":\"Vornak\"}";
  record.xmp["Creator"] = "Ann";
  return velunari::build_xmp_packet(record);
}

// The length is big-endian and includes its own two bytes: a 9-byte payload gets 00 0B. Payloads
// above 65533 bytes would overflow it.
std::string segment(std::uint8_t code, const std::string& payload) {
  std::string out = {'\xFF', static_cast<char>(code), static_cast<char>((payload.size() + 2) >> 8),
                     static_cast<char>((payload.size() + 2) & 0xFF)};
  return out + payload;
}

// The type must have at least four characters, since four are copied whatever its length. The
// writer appends to its buffer, so starting from an empty one yields this chunk alone.
std::string png_chunk(const std::string& type, const std::string& data) {
  velunari::PngChunk chunk;
  std::copy_n(type.begin(), 4, chunk.chunk_type.begin());
  chunk.data.assign(data.begin(), data.end());
  chunk.length = static_cast<std::uint32_t>(data.size());
  Bytes out;
  velunari::write_png_chunk(out, chunk);
  return text(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const fs::path root = argv[1];
  const std::string packet = own_packet();

  const fs::path xmp = root / "xmp_reader";
  write(xmp, "own", packet);
  // Properties as elements, with the three list kinds Alt, Bag and Seq and a keyword padded with
  // spaces. No namespaces are declared here or in the next packet, so the prefixes are all a
  // reader has to go by.
  write(xmp, "element_form",
        "<x:xmpmeta><rdf:RDF><rdf:Description><dc:title><rdf:Alt><rdf:li xml:lang='x-default'>T</rdf:li>"
        "</rdf:Alt></dc:title><dc:subject><rdf:Bag><rdf:li>k1</rdf:li><rdf:li> k2 </rdf:li></rdf:Bag>"
        "</dc:subject><dc:creator><rdf:Seq><rdf:li>A</rdf:li></rdf:Seq></dc:creator>"
        "<photoshop:City>Oslo</photoshop:City></rdf:Description></rdf:RDF></x:xmpmeta>");
  // The same kind of properties as attributes, where the keywords are one comma-separated string
  // with an empty entry between "b" and "c".
  write(xmp, "attribute_form",
        "<rdf:Description photoshop:Headline=\"V H\" dc:subject=\"a, b,,c\" tiff:Make=\"M\" "
        "xmp:CreateDate=\"2024-01-01\"/>");

  velunari::TextMap exif;
  exif["Make"] = "Maker";
  exif["PixelXDimension"] = "8";
  exif["PixelYDimension"] = "8";
  const std::string block = text(velunari::build_tiff_exif(exif, velunari::ExifByteOrder::Little).value());
  // The explicit count keeps the zero bytes, at which a plain literal would end. The frame is 8 by
  // 8 with one component, the size the Exif map and the PNG header also give.
  const std::string sof = segment(0xC0, std::string("\x08\x00\x08\x00\x08\x01\x01\x11\x00", 9));
  const std::string sos = segment(0xDA, std::string("\x01\x01\x00\x00\x3F\x00", 6)) + "\x12\x34\xFF\x00\x56";
  const std::string xmp_id(velunari::XMP_APP1_IDENTIFIER.begin(), velunari::XMP_APP1_IDENTIFIER.end());
  const fs::path files = root / "metadata_files";
  write(files, "jpeg_exif_xmp",
        "\xFF\xD8" + segment(0xE0, std::string("JFIF\0\1\1\0\0\1\0\1\0\0", 14)) +
            segment(0xE1, std::string("Exif\0\0", 6) + block) + segment(0xE1, xmp_id + packet) + sof + sos +
            "\xFF\xD9");
  // With no metadata segment in the file, a write has nothing to replace and must insert its own.
  write(files, "jpeg_plain", "\xFF\xD8" + sof + sos + "\xFF\xD9");

  const std::string signature(velunari::PNG_SIGNATURE.begin(), velunari::PNG_SIGNATURE.end());
  const std::string ihdr = png_chunk("IHDR", std::string("\0\0\0\x08\0\0\0\x08\x08\x02\0\0\0", 13));
  const std::string idat = png_chunk("IDAT", std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9));
  const std::string iend = png_chunk("IEND", "");
  // The five zeros after the iTXt keyword are its terminator, the compression flag and method, and
  // the ends of an empty language tag and an empty translated keyword. The eXIf chunk takes the
  // bare TIFF block, without the "Exif" prefix that the JPEG segment needs.
  write(files, "png_text_xmp_exif",
        signature + ihdr + png_chunk("tEXt", std::string("Keywords\0a, b", 13)) +
            png_chunk("iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + packet) +
            png_chunk("eXIf", block) + idat + iend);
  write(files, "png_plain", signature + ihdr + idat + iend);

  // Old packets of other writers, in every text chunk and behind the image
  // data; a PNG cut short before its image data.
  const std::string other_packet =
      "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta xmlns:x='adobe:ns:meta/'>"
      "<rdf:RDF xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
      "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' xmp:Rating='4'"
      " xmlns:photoshop='http://ns.adobe.com/photoshop/1.0/'><photoshop:City>Oslo</photoshop:City>"
      "</rdf:Description><rdf:Description rdf:about='' xmlns:I='http://iptc.org/std/Iptc4xmpCore/1.0/xmlns/'>"
      "<I:CreatorContactInfo rdf:parseType='Resource'><I:CiEmailWork>a@b.c</I:CiEmailWork>"
      "</I:CreatorContactInfo></rdf:Description></rdf:RDF></x:xmpmeta><?xpacket end='w'?>";
  write(xmp, "other_writer", other_packet);
  write(files, "jpeg_other_xmp", "\xFF\xD8" + segment(0xE1, xmp_id + other_packet) + sof + sos + "\xFF\xD9");
  const std::string xmp_keyword("XML:com.adobe.xmp\0", 18);
  // The packet follows the image data, so a reader that stops at IDAT would miss it.
  write(files, "png_text_xmp_after_idat",
        signature + ihdr + idat + png_chunk("tEXt", xmp_keyword + other_packet) + iend);
  // zTXt: the method byte, then a zlib stream of stored blocks.
  std::string stored = "\x78\x01\x01";
  // A stored block gives its length and then the complement, both low byte first: 0x0123 would be
  // 23 01 DC FE. The field has 16 bits, so a packet over 65535 bytes would need several blocks.
  stored += static_cast<char>(other_packet.size() & 0xFF);
  stored += static_cast<char>(other_packet.size() >> 8);
  stored += static_cast<char>(~other_packet.size() & 0xFF);
  stored += static_cast<char>((~other_packet.size() >> 8) & 0xFF);
  stored += other_packet;
  // Adler-32 of the uncompressed packet, which ends a zlib stream. For the single byte 97 both
  // sums become 98, giving 0x00620062.
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : other_packet) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const std::uint32_t adler = (b << 16) | a;
  // Unlike the block lengths, the checksum goes high byte first.
  for (int shift = 24; shift >= 0; shift -= 8) stored += static_cast<char>(adler >> shift);
  // xmp_keyword already ends in its zero terminator; the extra zero is the compression method.
  write(files, "png_ztxt_xmp",
        signature + ihdr + png_chunk("zTXt", xmp_keyword + '\0' + stored) + idat + iend);
  write(files, "png_cut_before_idat", signature + ihdr);
  // ImageMagick's raw profiles: the old packet and Exif block as hex.
  const auto raw_profile = [](const std::string& type, const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    // The number is the count of original bytes, not of hex digits. The zero after the first line
    // ends the tEXt keyword and is added as a char, because inside a literal it would cut the text
    // short.
    std::string text =
        "Raw profile type " + type + '\0' + '\n' + type + "\n" + std::to_string(bytes.size()) + '\n';
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      // Without the cast a byte from 0x80 up could be negative and index before the table; 0xE1
      // becomes "e1".
      text += digits[static_cast<unsigned char>(bytes[i]) >> 4];
      text += digits[static_cast<unsigned char>(bytes[i]) & 0xF];
      // Breaks the line after 36 bytes, which is 72 digits.
      if (i % 36 == 35) text += '\n';
    }
    return png_chunk("tEXt", text + '\n');
  };
  // One profile stands before the image data and one behind it, and the Exif one keeps the
  // six-byte prefix in front of the block.
  write(files, "png_raw_profiles",
        signature + ihdr + raw_profile("xmp", other_packet) + idat +
            raw_profile("exif", std::string("Exif\0\0", 6) + block) + iend);
  return 0;
}
