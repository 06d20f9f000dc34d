/*
 * Turns the current row of a statement into a record, and records into JSON. Both row readers take
 * columns 1 to 16 from read_common_fields, except the keywords in column 7, which one keeps as
 * stored text and the other splits into trimmed pieces. Columns are addressed by number, so the
 * statement has to deliver them in exactly this order. The first error reported ends the mapping,
 * and the partly filled record is dropped.
 */
#include "services/catalogue_records.h"

#include <utility>

namespace {

template <typename T>
json optional_to_json(const std::optional<T>& value) {
  // An absent value keeps its key and shows as null, so readers of the JSON find the same keys for
  // each row.
  return value ? json(*value) : json(nullptr);
}

// Decodes the code point starting at `text[i]`; gives its length in `size`,
// or 0 when the bytes there are not well-formed UTF-8.
char32_t decode_at(std::string_view text, size_t i, size_t& size) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could turn negative and pass
  // the ASCII test below.
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = byte(i);
  size = 0;
  if (lead < 0x80) {
    size = 1;
    return lead;
  }
  // Leads 0x80 to 0xC1 get length 0: they are continuation bytes or could only start an overlong
  // two-byte form.
  size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
  if (length == 0 || lead > 0xF4 || i + length > text.size()) return 0;
  // The shift leaves the payload bits of the lead: 5, 4 or 3 for lengths 2, 3 and 4. For E3 80 80
  // the lead gives 3, and two rounds of six bits make 0xC0, then 0x3000, the ideographic space.
  char32_t point = lead & (0x7F >> length);
  for (size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
    point = (point << 6) | (byte(i + k) & 0x3F);
  }
  size = length;
  return point;
}

// The zero width space U+200B lies just past the 0x2000 range and is not matched, so trimming
// keeps it.
bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// On failure the field keeps the value it had and the error is handed on.
template <typename T>
Result<void> assign(T& field, Result<T> value) {
  if (!value) return std::move(value).take_error();
  field = std::move(value).value();
  return {};
}

// The columns 1..16 shared by FileRecord and ExportRecord, keywords aside.
// Every column is read; the first failure in column order is the result.
template <typename Record>
Result<void> read_common_fields(const Statement& row, Record& r) {
  // The elements of a braced list are evaluated left to right, so all the reads are finished
  // before the loop looks at the first outcome.
  for (auto& outcome : {assign(r.file, row.read_text(1)), assign(r.filepath, row.read_text(2)),
                        assign(r.imagewidth, row.read_optional_int32(3)),
                        assign(r.imageheight, row.read_optional_int32(4)),
                        assign(r.mimetype, row.read_optional_text(5)),
                        assign(r.filetype, row.read_optional_text(6)), assign(r.title, row.read_optional_text(8)),
                        assign(r.description, row.read_optional_text(9)),
                        assign(r.usercomment, row.read_optional_text(10)),
                        assign(r.iskeywords, row.read_int32(11)), assign(r.enorcn, row.read_int32(12)),
                        assign(r.isgetty, row.read_int32(13)), assign(r.isdone, row.read_int32(14)),
                        assign(r.isselected, row.read_int32(15)), assign(r.method, row.read_optional_int32(16))}) {
    if (!outcome) return outcome;
  }
  return {};
}

}  // namespace

// The result is a view into the caller's bytes and must not outlive them. Trimming stops at an
// ill-formed byte on either side and keeps it; text of white space alone gives an empty view.
std::string_view trim_unicode_whitespace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t size = 0;
    const char32_t c = decode_at(text, begin, size);
    if (size == 0 || !is_unicode_whitespace(c)) break;
    begin += size;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last code point (at most 4 bytes).
    size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    size_t size = 0;
    const char32_t c = decode_at(text, start, size);
    // The decoded length must cover exactly the bytes stepped over. In "x", space, 0x80 the step
    // back reaches the space, which decodes to 1 byte of 2, so both stay; without the test the
    // stray byte would be cut too.
    if (size != end - start || !is_unicode_whitespace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

// "cat, dog,," gives "cat", "dog" and two empty pieces. An empty text gives one empty piece, not
// an empty list.
std::vector<std::string> split_keyword_text(std::string_view text) {
  std::vector<std::string> pieces;
  while (true) {
    const size_t comma = text.find(',');
    // Without a further comma the count is npos, and substr then takes the whole rest.
    pieces.emplace_back(trim_unicode_whitespace(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return pieces;
}

Result<FileRecord> read_file_record(const Statement& row) {
  FileRecord record;
  auto id = row.read_int64(0);
  if (!id) return std::move(id).take_error();
  record.id = *id;
  if (auto common = read_common_fields(row, record); !common) return std::move(common).take_error();
  // Keywords are read last, so if columns 7 and 9 both fail, the error returned is that of column
  // 9.
  if (auto keywords = assign(record.keywords, row.read_optional_text(7)); !keywords) {
    return std::move(keywords).take_error();
  }
  return record;
}

Result<ExportRecord> map_export_row(const Statement& row) {
  ExportRecord record;
  if (auto common = read_common_fields(row, record); !common) return std::move(common).take_error();
  auto keywords = row.read_optional_text(7);
  if (!keywords) return std::move(keywords).take_error();
  // Only NULL leaves the list absent; a stored "" becomes a list holding one empty string.
  if (*keywords) record.keywords = split_keyword_text(**keywords);
  return record;
}

json file_record_to_json(const FileRecord& r) {
  return json{{"id", r.id},
              {"file", r.file},
              {"filepath", r.filepath},
              {"imagewidth", optional_to_json(r.imagewidth)},
              {"imageheight", optional_to_json(r.imageheight)},
              {"mimetype", optional_to_json(r.mimetype)},
              {"filetype", optional_to_json(r.filetype)},
              {"keywords", optional_to_json(r.keywords)},
              {"title", optional_to_json(r.title)},
              {"description", optional_to_json(r.description)},
              {"usercomment", optional_to_json(r.usercomment)},
              {"iskeywords", r.iskeywords},
              {"enorcn", r.enorcn},
              {"isgetty", r.isgetty},
              {"isdone", r.isdone},
              {"isselected", r.isselected},
              {"method", optional_to_json(r.method)}};
}

// The types and flags that map_export_row reads are not exported, yet a bad value in one of them
// still fails the row before it gets here.
json export_record_to_json(const ExportRecord& r) {
  return json{{"file", r.file},
              {"filepath", r.filepath},
              {"keywords", optional_to_json(r.keywords)},
              {"title", optional_to_json(r.title)},
              {"description", optional_to_json(r.description)},
              {"usercomment", optional_to_json(r.usercomment)},
              {"method", optional_to_json(r.method)},
              {"imagewidth", r.imagewidth.value_or(0)},
              {"imageheight", r.imageheight.value_or(0)}};
}
