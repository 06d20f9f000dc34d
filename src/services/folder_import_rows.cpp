/*
 * Turns an image path and its metadata JSON into catalogue rows. placeholder_row needs the path
 * alone: the file name gives the file type, and the file type gives the MIME type. import_row
 * starts from that same row and lays the metadata over it, so both rows agree on name, path and
 * types. A title, size or keyword list of an unexpected JSON type is treated as missing, not as an
 * error.
 */
#include "services/folder_import_rows.h"

#include <charconv>
#include <vector>

#include "services/catalogue_queries.h"
#include "services/folder_scan.h"
#include "services/keywords/user_comment_marker.h"
#include "utils/utf8.h"
#include "velunari/text.h"

namespace {

// The type check comes before get, which would throw on a number or null; such a value reads the
// same as a missing key.
std::optional<std::string> json_text(const json& fields, const char* key) {
  const auto found = fields.find(key);
  if (found == fields.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The member `key` of the marker as an integer (low 32 bits), nullopt when
// absent or not a JSON integer.
std::optional<int32_t> marker_integer(const json& marker, const char* key) {
  const auto found = marker.find(key);
  if (found == marker.end()) return std::nullopt;
  return json_integer_low_32_bits(*found);
}

// The parsed marker when `usercomment` is this program's own.
std::optional<json> own_marker(const std::optional<std::string>& usercomment) {
  if (!usercomment) return std::nullopt;
  return parse_own_marker(*usercomment);
}

}  // namespace

std::string import_file_name(const std::string& path) {
  // The last component that is neither empty nor ".", as path parsing sees it.
  std::string_view rest = path;
  std::string_view last;
  // For "/a/b/./" the parts are "", "a", "b", "." and "", so `last` ends as "b".
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // ".." is tested only after the loop, so "/a/../b" still gives "b" while "/a/.." gives an empty
  // name.
  if (last.empty() || last == ".." || !is_valid_utf8(last)) return "";
  return std::string(last);
}

std::string import_file_type(const std::string& file_name) {
  const auto extension = file_name_extension(file_name);
  if (!extension || !is_valid_utf8(*extension)) return "UNKNOWN";
  return velunari::unicode_upper(*extension);
}

std::string import_mime_type(const std::string& file_type) {
  std::string lower = file_type;
  // Only ASCII letters are lowered, which is enough to match "png". "UNKNOWN" and every other type
  // fall through to JPEG.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower == "png" ? "image/png" : "image/jpeg";
}

std::optional<int32_t> decimal_int32_text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string_view text = value.get_ref<const std::string&>();
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars accepts a leading "-" but not a "+", so the sign is taken off and only a minus put
  // back: "+640" is parsed as "640". A second sign, as in "+-5", has already failed the digit
  // loop.
  const std::string digits = (negative ? "-" : "") + std::string(text);
  int32_t number = 0;
  const auto [stop, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  // Digits alone do not ensure a fit: "2147483647" passes, while "2147483648" gives an
  // out-of-range error and so nullopt.
  if (error != std::errc() || stop != digits.data() + digits.size()) return std::nullopt;
  return number;
}

NewFileRecord placeholder_row(const std::string& path) {
  NewFileRecord record;
  record.file = import_file_name(path);
  record.filepath = path;
  record.filetype = import_file_type(record.file);
  record.mimetype = import_mime_type(*record.filetype);
  record.iskeywords = 1;
  record.enorcn = 0;
  record.isgetty = 0;
  record.isdone = 0;
  record.isselected = 0;
  return record;
}

NewFileRecord import_row(const std::string& path, const json& fields) {
  NewFileRecord record = placeholder_row(path);
  // Metadata that is not an object leaves the placeholder's values, with isdone still 0.
  if (!fields.is_object()) return record;
  if (const auto width = fields.find("ImageWidth"); width != fields.end()) record.imagewidth = decimal_int32_text(*width);
  if (const auto height = fields.find("ImageHeight"); height != fields.end()) {
    record.imageheight = decimal_int32_text(*height);
  }
  record.title = json_text(fields, "Title");
  record.description = json_text(fields, "Description");
  record.usercomment = json_text(fields, "UserComment");
  if (const auto keywords = fields.find("Keywords"); keywords != fields.end() && keywords->is_array()) {
    std::vector<std::string> list;
    for (const auto& keyword : *keywords) {
      if (keyword.is_string()) list.push_back(keyword.get<std::string>());
    }
    // An array without strings still sets an empty list, unlike a missing or non-array member,
    // which leaves the field untouched.
    record.keywords = std::move(list);
  }
  // The marker is looked for in the text stored just above, so usercomment must be set first. An
  // absent flag falls back to the placeholder's value, but `method` has no default and stays
  // empty.
  if (const auto marker = own_marker(record.usercomment)) {
    record.method = marker_integer(*marker, "method");
    record.iskeywords = marker_integer(*marker, "iskeywords").value_or(1);
    record.isgetty = marker_integer(*marker, "isgetty").value_or(0);
    record.enorcn = marker_integer(*marker, "enorcn").value_or(0);
    record.isdone = 1;
  }
  return record;
}
