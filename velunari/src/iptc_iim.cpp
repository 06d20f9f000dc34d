// IPTC-IIM blocks in Photoshop APP13 payloads, brought into agreement with a
// write. The payload comes from the file: every length is checked against
// what remains before it is used, and a payload that does not parse is left
// exactly as it is.
#include "velunari/iptc_iim.h"

#include <openssl/evp.h>

#include <algorithm>
#include <string_view>
#include <tuple>

#include "velunari/text.h"

namespace velunari {
namespace {

using Bytes = std::vector<std::uint8_t>;
using ByteSpan = std::span<const std::uint8_t>;

// The most an APP13 payload can be (its length field counts itself).
constexpr std::size_t kMaxApp13Payload = 65535 - 2;

constexpr std::uint8_t kDatasetTag = 0x1C;
constexpr std::uint8_t kEsc = 0x1B;

// Datasets the write sets.
constexpr std::uint8_t kEnvelope = 1;
constexpr std::uint8_t kApplication = 2;
constexpr std::uint8_t kNewsPhoto = 3;
constexpr std::uint8_t kRecordVersion = 0;  // 1:00 and 2:00
constexpr std::uint8_t kCharacterSet = 90;  // 1:90
constexpr std::uint8_t kObjectName = 5;
constexpr std::uint8_t kKeywords = 25;
constexpr std::uint8_t kHeadline = 105;
constexpr std::uint8_t kCaption = 120;

// ESC % G: UTF-8.
constexpr std::array<std::uint8_t, 3> kUtf8Declaration = {kEsc, '%', 'G'};
// The record version both mandatory version datasets hold (2 bytes).
constexpr std::array<std::uint8_t, 2> kIimVersion = {0, 4};

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
void put_be16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_be32(Bytes& out, std::size_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void append(Bytes& out, ByteSpan bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
bool all_zero(ByteSpan bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}
ByteSpan as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}
std::string_view as_text(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// --- Photoshop resources ------------------------------------------------------

// One image resource: signature, id, a Pascal name padded to even length, a
// 4-byte size, the data and a pad byte to even length.
struct Resource {
  bool photoshop = false;  // signature "8BIM" (the others hold no IIM)
  std::uint16_t id = 0;
  std::size_t data_at = 0;  // its size field stands in the 4 bytes before
  std::size_t data_size = 0;
  std::size_t end = 0;  // behind the pad byte, or the data where the payload ends without one
};

bool is_resource_signature(ByteSpan four) {
  static constexpr std::string_view kSignatures[] = {"8BIM", "PHUT", "AgHg", "DCSR", "MeSa"};
  return std::ranges::any_of(kSignatures, [&](std::string_view s) { return as_text(four) == s; });
}

// The resources of `payload` behind its identifier. Nothing when one runs
// past the end or what follows the last is more than padding.
std::optional<std::vector<Resource>> parse_resources(ByteSpan payload) {
  constexpr std::size_t kSmallest = 4 + 2 + 2 + 4;  // signature, id, empty name, size
  std::vector<Resource> resources;
  std::size_t at = PHOTOSHOP_APP13_IDENTIFIER.size();
  while (payload.size() - at >= kSmallest) {
    const ByteSpan rest = payload.subspan(at);
    if (!is_resource_signature(rest.first(4))) {
      if (all_zero(rest)) break;
      return std::nullopt;
    }
    Resource resource;
    resource.photoshop = as_text(rest.first(4)) == "8BIM";
    resource.id = be16(rest.data() + 4);
    const std::size_t name_field = 1 + rest[6] + ((1 + rest[6]) & 1);
    if (rest.size() - 6 < name_field + 4) return std::nullopt;
    const std::size_t size_at = 6 + name_field;
    const std::uint32_t size = be32(rest.data() + size_at);
    const std::size_t data_at = size_at + 4;
    if (size > rest.size() - data_at) return std::nullopt;
    resource.data_at = at + data_at;
    resource.data_size = size;
    resource.end = std::min(resource.data_at + size + (size & 1), payload.size());
    at = resource.end;
    resources.push_back(resource);
  }
  // A few bytes too short for a resource are kept as they are.
  return resources;
}

// --- IIM datasets -------------------------------------------------------------

struct Dataset {
  std::uint8_t record = 0;
  std::uint8_t number = 0;
  std::size_t begin = 0;  // its tag byte
  std::size_t value_at = 0;
  std::size_t value_size = 0;
  std::size_t end() const { return value_at + value_size; }
};

struct IimBlock {
  std::vector<Dataset> datasets;
  // Behind the last dataset: zeros only, kept as they are.
  std::size_t padding_at = 0;
};

// The datasets of `data`. Nothing when one runs past the end, a length of
// the extended form is not 1 to 4 bytes, or anything but zeros follows
// them.
std::optional<IimBlock> parse_iim(ByteSpan data) {
  IimBlock block;
  std::size_t at = 0;
  while (at < data.size() && data[at] == kDatasetTag) {
    const ByteSpan rest = data.subspan(at);
    if (rest.size() < 5) return std::nullopt;
    Dataset dataset{rest[1], rest[2], at, 0, 0};
    std::size_t header = 5;
    std::size_t size = be16(rest.data() + 3);
    if (size & 0x8000) {
      // Extended form: the low bits count the bytes of the length.
      const std::size_t length_bytes = size & 0x7FFF;
      if (length_bytes < 1 || length_bytes > 4 || rest.size() - header < length_bytes) return std::nullopt;
      size = 0;
      for (std::size_t i = 0; i < length_bytes; ++i) size = size << 8 | rest[header + i];
      header += length_bytes;
    }
    if (size > rest.size() - header) return std::nullopt;
    dataset.value_at = at + header;
    dataset.value_size = size;
    block.datasets.push_back(dataset);
    at = dataset.end();
  }
  if (!all_zero(data.subspan(at))) return std::nullopt;
  block.padding_at = at;
  return block;
}

void put_dataset(Bytes& out, std::uint8_t record, std::uint8_t number, ByteSpan value) {
  out.push_back(kDatasetTag);
  out.push_back(record);
  out.push_back(number);
  if (value.size() < 0x8000) {
    put_be16(out, value.size());
  } else {
    put_be16(out, 0x8004);
    put_be32(out, value.size());
  }
  append(out, value);
}

// --- character sets -----------------------------------------------------------

enum class Charset {
  Utf8,        // declared ESC % G
  Latin1,      // declared ISO 8859-1 (and ASCII)
  Undeclared,  // no 1:90: readers take it as Windows-1252
};

// The block's character set, or nothing for a declaration this does not
// know (an ISO 2022 set other than Latin-1, or several declarations).
std::optional<Charset> block_charset(ByteSpan data, const IimBlock& block) {
  const Dataset* declared = nullptr;
  for (const Dataset& dataset : block.datasets) {
    if (dataset.record != kEnvelope || dataset.number != kCharacterSet) continue;
    if (declared) return std::nullopt;
    declared = &dataset;
  }
  if (!declared) return Charset::Undeclared;
  const ByteSpan value = data.subspan(declared->value_at, declared->value_size);
  if (std::ranges::equal(value, kUtf8Declaration)) return Charset::Utf8;
  // Escape sequences of three bytes, each designating ASCII to G0 or the
  // Latin-1 right half to G0-G3 (ASCII alone reads as Latin-1 too).
  if (value.empty()) return std::nullopt;
  std::size_t at = 0;
  for (; value.size() - at >= 3; at += 3) {
    const std::uint8_t intermediate = value[at + 1], final_byte = value[at + 2];
    if (value[at] != kEsc) return std::nullopt;
    if (intermediate == '(' && final_byte == 'B') continue;
    if (intermediate < ',' || intermediate > '/' || final_byte != 'A') return std::nullopt;
  }
  if (at != value.size()) return std::nullopt;
  return Charset::Latin1;
}

// Application datasets that hold numbers or binary data, never text:
// record version, rasterized caption, preview format, version and data.
bool is_binary_application_dataset(std::uint8_t number) {
  return number == 0 || number == 125 || number == 200 || number == 201 || number == 202;
}

// Windows-1252 of 0x80-0x9F (Latin-1 otherwise); the five bytes it leaves
// undefined stay the C1 controls they are in Latin-1.
constexpr char16_t kWindows1252High[32] = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                           0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                           0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                           0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string windows1252_to_utf8(ByteSpan value) {
  std::string out;
  out.reserve(value.size() * 2);
  for (std::uint8_t b : value) {
    append_utf8(out, b >= 0x80 && b < 0xA0 ? kWindows1252High[b - 0x80] : char32_t{b});
  }
  return out;
}

// The UTF-8 form of a kept text, or nothing when it is UTF-8 (or ASCII)
// already. A text that switches character sets itself (ISO 2022 escapes)
// cannot be converted: `unconvertible` is set.
std::optional<std::string> kept_text_as_utf8(ByteSpan value, Charset charset, bool& unconvertible) {
  if (charset == Charset::Utf8) return std::nullopt;
  if (std::ranges::find(value, kEsc) != value.end()) {
    unconvertible = true;
    return std::nullopt;
  }
  if (std::ranges::all_of(value, [](std::uint8_t b) { return b < 0x80; })) return std::nullopt;
  // An undeclared text that is valid UTF-8 was written as UTF-8.
  if (charset == Charset::Undeclared && is_valid_utf8(as_text(value))) return std::nullopt;
  return windows1252_to_utf8(value);
}

// --- the texts written --------------------------------------------------------

// `text` as IIM takes it: valid UTF-8, without the characters the XMP packet
// drops (so both read the same), cut to `limit` bytes at a character
// boundary.
std::string iim_value(std::string_view text, std::size_t limit) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string out;
  out.reserve(std::min(valid.size(), limit));
  for (std::size_t at = 0; at < valid.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(valid[at]);
    if (c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) continue;
    // U+FFFE and U+FFFF.
    if (c == 0xEF && at + 2 < valid.size() && static_cast<unsigned char>(valid[at + 1]) == 0xBF &&
        (static_cast<unsigned char>(valid[at + 2]) & 0xFE) == 0xBE) {
      at += 2;
      continue;
    }
    out += static_cast<char>(c);
  }
  if (out.size() > limit) {
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

// A dataset to be written: record, number and value.
struct NewDataset {
  std::uint8_t record;
  std::uint8_t number;
  std::string value;
};

// The datasets of one written field, in order (empty values dropped).
struct WrittenField {
  std::uint8_t number;
  std::vector<NewDataset> datasets;
  bool only_where_present = false;  // Headline
};

std::vector<WrittenField> written_fields(const IimTexts& texts) {
  std::vector<WrittenField> fields;
  auto single = [&](std::uint8_t number, const std::optional<std::string>& text, std::size_t limit,
                    bool only_where_present) {
    if (!text) return;
    WrittenField field{number, {}, only_where_present};
    std::string value = iim_value(*text, limit);
    if (!value.empty()) field.datasets.push_back({kApplication, number, std::move(value)});
    fields.push_back(std::move(field));
  };
  single(kObjectName, texts.title, kIimObjectNameLimit, false);
  if (texts.keywords) {
    WrittenField field{kKeywords, {}, false};
    for (const std::string& keyword : *texts.keywords) {
      std::string value = iim_value(keyword, kIimKeywordLimit);
      if (!value.empty()) field.datasets.push_back({kApplication, kKeywords, std::move(value)});
    }
    fields.push_back(std::move(field));
  }
  single(kHeadline, texts.headline ? texts.headline : texts.title, kIimHeadlineLimit, true);
  single(kCaption, texts.description, kIimCaptionLimit, false);
  return fields;
}

// The block's data with the written fields set. Nothing when its kept texts
// cannot be made UTF-8.
std::optional<Bytes> agree_iim(ByteSpan data, const IimBlock& block, const IimTexts& texts) {
  const std::optional<Charset> charset = block_charset(data, block);
  if (!charset) return std::nullopt;
  std::vector<WrittenField> fields = written_fields(texts);

  const auto has = [&](std::uint8_t record, std::uint8_t number) {
    return std::ranges::any_of(block.datasets,
                               [&](const Dataset& d) { return d.record == record && d.number == number; });
  };
  const auto has_record = [&](std::uint8_t record) {
    return std::ranges::any_of(block.datasets, [&](const Dataset& d) { return d.record == record; });
  };

  // Datasets the block lacks go in front of the first dataset that follows
  // them in (record, number) order, or behind the last one.
  struct Insertion {
    std::size_t before;
    NewDataset dataset;
  };
  std::vector<Insertion> insertions;
  const auto position = [&](std::uint8_t record, std::uint8_t number) {
    const auto follows = std::ranges::find_if(block.datasets, [&](const Dataset& d) {
      return d.record > record || (d.record == record && d.number > number);
    });
    return static_cast<std::size_t>(follows - block.datasets.begin());
  };
  const auto insert = [&](NewDataset dataset) {
    const std::size_t before = position(dataset.record, dataset.number);
    insertions.push_back({before, std::move(dataset)});
  };
  if (!has(kEnvelope, kCharacterSet)) {
    if (!has_record(kEnvelope)) insert({kEnvelope, kRecordVersion, std::string(as_text(kIimVersion))});
    insert({kEnvelope, kCharacterSet, std::string(as_text(kUtf8Declaration))});
  }
  bool adds_application = false;
  for (WrittenField& field : fields) {
    if (has(kApplication, field.number) || field.only_where_present) continue;
    // One place for all of a field's datasets (keywords keep their order).
    const std::size_t before = position(kApplication, field.number);
    for (NewDataset& dataset : field.datasets) {
      insertions.push_back({before, std::move(dataset)});
      adds_application = true;
    }
    field.datasets.clear();
  }
  if (adds_application && !has_record(kApplication))
    insert({kApplication, kRecordVersion, std::string(as_text(kIimVersion))});
  std::ranges::stable_sort(insertions, [](const Insertion& a, const Insertion& b) {
    return std::tie(a.before, a.dataset.record, a.dataset.number) <
           std::tie(b.before, b.dataset.record, b.dataset.number);
  });

  Bytes out;
  out.reserve(data.size() + 4096);
  auto next_insertion = insertions.begin();
  const auto insert_up_to = [&](std::size_t index) {
    for (; next_insertion != insertions.end() && next_insertion->before <= index; ++next_insertion) {
      const NewDataset& d = next_insertion->dataset;
      put_dataset(out, d.record, d.number, as_bytes(d.value));
    }
  };
  bool unconvertible = false;
  for (std::size_t index = 0; index < block.datasets.size(); ++index) {
    insert_up_to(index);
    const Dataset& dataset = block.datasets[index];
    const ByteSpan value = data.subspan(dataset.value_at, dataset.value_size);
    if (dataset.record == kEnvelope && dataset.number == kCharacterSet) {
      put_dataset(out, kEnvelope, kCharacterSet, kUtf8Declaration);
      continue;
    }
    if (dataset.record == kApplication) {
      const auto field = std::ranges::find(fields, dataset.number, &WrittenField::number);
      if (field != fields.end()) {
        // The field's first dataset takes all its new values; the others go.
        for (const NewDataset& d : field->datasets) put_dataset(out, d.record, d.number, as_bytes(d.value));
        field->datasets.clear();
        continue;
      }
      if (!is_binary_application_dataset(dataset.number)) {
        if (auto converted = kept_text_as_utf8(value, *charset, unconvertible)) {
          put_dataset(out, dataset.record, dataset.number, as_bytes(*converted));
          continue;
        }
      }
    } else if (dataset.record == kNewsPhoto && *charset != Charset::Utf8 &&
               std::ranges::any_of(value, [](std::uint8_t b) { return b >= 0x80; })) {
      // Readers decode its texts by the declaration too, but which of its
      // datasets are texts is not known here.
      unconvertible = true;
    }
    append(out, data.subspan(dataset.begin, dataset.end() - dataset.begin));
  }
  insert_up_to(block.datasets.size());
  if (unconvertible) return std::nullopt;
  append(out, data.subspan(block.padding_at));
  return out;
}

std::array<std::uint8_t, 16> md5(ByteSpan bytes) {
  std::array<std::uint8_t, 16> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_md5(), nullptr);
  return digest;
}

bool is_photoshop_app13(const JpegItem& item, ByteSpan bytes) {
  if (item.kind != JpegItem::Kind::Segment || item.code != kMarkerApp13) return false;
  const ByteSpan payload = bytes.subspan(item.payload_offset, item.payload_size);
  return payload.size() >= PHOTOSHOP_APP13_IDENTIFIER.size() &&
         std::ranges::equal(payload.first(PHOTOSHOP_APP13_IDENTIFIER.size()), PHOTOSHOP_APP13_IDENTIFIER);
}

}  // namespace

IimTexts iim_texts_of(const ImageMetadata& given) {
  IimTexts texts;
  const auto first_of = [](const TextMap& a, const char* a_key, const TextMap& b,
                           const char* b_key) -> std::optional<std::string> {
    if (const std::string* text = find_text(a, a_key)) return *text;
    if (const std::string* text = find_text(b, b_key)) return *text;
    return std::nullopt;
  };
  texts.title = first_of(given.iptc, "Title", given.xmp, "Title");
  texts.headline = first_of(given.xmp, "Headline", given.iptc, "Headline");
  texts.description = first_of(given.iptc, "Description", given.iptc, "Caption");
  if (!texts.description)
    texts.description = first_of(given.xmp, "Description", given.xmp, "Caption-Abstract");
  if (!given.keywords.empty()) texts.keywords = given.keywords;
  return texts;
}

std::optional<std::vector<std::uint8_t>> agree_photoshop_app13(std::span<const std::uint8_t> payload,
                                                               const IimTexts& texts) {
  if (payload.size() < PHOTOSHOP_APP13_IDENTIFIER.size() ||
      !std::ranges::equal(payload.first(PHOTOSHOP_APP13_IDENTIFIER.size()), PHOTOSHOP_APP13_IDENTIFIER))
    return std::nullopt;
  const auto resources = parse_resources(payload);
  if (!resources) return std::nullopt;
  const Resource* iim = nullptr;
  for (const Resource& resource : *resources) {
    if (!resource.photoshop || resource.id != kIptcIimResource) continue;
    if (iim) return std::nullopt;
    iim = &resource;
  }
  if (!iim) return std::nullopt;
  const ByteSpan old_data = payload.subspan(iim->data_at, iim->data_size);
  const auto block = parse_iim(old_data);
  if (!block) return std::nullopt;
  const auto data = agree_iim(old_data, *block, texts);
  if (!data) return std::nullopt;
  const auto digest = md5(*data);

  // The payload again, with the block's resource and each digest replaced.
  Bytes out;
  out.reserve(payload.size() + data->size());
  std::size_t copied = 0;
  for (const Resource& resource : *resources) {
    if (&resource == iim) {
      append(out, payload.subspan(copied, resource.data_at - 4 - copied));
      put_be32(out, data->size());
      append(out, *data);
      if (data->size() & 1) out.push_back(0);
      copied = resource.end;
    } else if (resource.photoshop && resource.id == kIptcDigestResource &&
               resource.data_size == digest.size()) {
      append(out, payload.subspan(copied, resource.data_at - copied));
      append(out, digest);
      copied = resource.data_at + digest.size();
    }
  }
  append(out, payload.subspan(copied));
  return out;
}

MetaResult<std::optional<IimSegment>> agree_jpeg_iim(std::span<const std::uint8_t> bytes,
                                                     std::span<const JpegItem> items, const IimTexts& texts) {
  if (texts.empty()) return std::optional<IimSegment>();
  const auto is_photoshop = [&](const JpegItem& item) { return is_photoshop_app13(item, bytes); };
  const auto found = std::ranges::find_if(items, is_photoshop);
  if (found == items.end() || std::ranges::count_if(items, is_photoshop) != 1)
    return std::optional<IimSegment>();
  auto payload = agree_photoshop_app13(bytes.subspan(found->payload_offset, found->payload_size), texts);
  if (!payload) return std::optional<IimSegment>();
  if (payload->size() > kMaxApp13Payload)
    return MetaError::with_text(MetaErrorKind::TooLarge, "IPTC-IIM block too large for a JPEG segment");
  IimSegment replacement{static_cast<std::size_t>(found - items.begin()), {}};
  replacement.segment.reserve(payload->size() + 4);
  replacement.segment.push_back(0xFF);
  replacement.segment.push_back(kMarkerApp13);
  put_be16(replacement.segment, payload->size() + 2);
  append(replacement.segment, *payload);
  return std::optional<IimSegment>(std::move(replacement));
}

}  // namespace velunari
