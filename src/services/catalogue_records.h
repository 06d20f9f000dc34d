// The catalogue's three record types and their JSON forms.
//
// FileRecord is one whole row of `files`, NewFileRecord the input of an
// insert (no id), ExportRecord a row of the export query with its keywords
// split into a list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "services/sqlite_statement.h"
#include "utils/json.h"
#include "utils/result.h"

struct FileRecord {
  int64_t id = 0;
  std::string file;
  std::string filepath;
  std::optional<int32_t> imagewidth;
  std::optional<int32_t> imageheight;
  std::optional<std::string> mimetype;
  std::optional<std::string> filetype;
  std::optional<std::string> keywords;  // the comma-joined text as stored
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> usercomment;
  int32_t iskeywords = 1;
  int32_t enorcn = 0;
  int32_t isgetty = 0;
  int32_t isdone = 0;
  int32_t isselected = 0;
  std::optional<int32_t> method;
};

// Absent optional fields are stored as the defaults of insert_file: NULL,
// "" for keywords, 1 for iskeywords, 0 for the other flags, and a method
// derived from the flags.
struct NewFileRecord {
  std::string file;
  std::string filepath;
  std::optional<int32_t> imagewidth;
  std::optional<int32_t> imageheight;
  std::optional<std::string> mimetype;
  std::optional<std::string> filetype;
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> usercomment;
  std::optional<int32_t> iskeywords;
  std::optional<int32_t> enorcn;
  std::optional<int32_t> isgetty;
  std::optional<int32_t> isdone;
  std::optional<int32_t> isselected;
  std::optional<int32_t> method;
};

struct ExportRecord {
  std::string file;
  std::string filepath;
  std::optional<int32_t> imagewidth;
  std::optional<int32_t> imageheight;
  std::optional<std::string> mimetype;
  std::optional<std::string> filetype;
  std::optional<std::vector<std::string>> keywords;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> usercomment;
  int32_t iskeywords = 1;
  int32_t enorcn = 0;
  int32_t isgetty = 0;
  int32_t isdone = 0;
  int32_t isselected = 0;
  std::optional<int32_t> method;
};

// Reads the current row of a "SELECT * FROM files" statement. A NULL in an
// optional field gives an absent value; any other type mismatch, or an
// integer outside the 32-bit range, fails with the conversion error.
Result<FileRecord> read_file_record(const Statement& row);

// The same for an export row (column 0, `id`, is not read). The keyword
// text is split at every "," (empty pieces kept) and each piece is trimmed
// of Unicode white space; NULL gives an absent list.
Result<ExportRecord> map_export_row(const Statement& row);

// The 17-key object keyed by the column names; absent values are null.
json file_record_to_json(const FileRecord& record);

// The nine-key export object: description, file, filepath, imageheight and
// imagewidth (0 when absent), keywords, method, title, usercomment.
json export_record_to_json(const ExportRecord& record);

// Splits a stored keyword text as the export does.
std::vector<std::string> split_keyword_text(std::string_view text);

// Removes leading and trailing Unicode white space (White_Space property).
std::string_view trim_unicode_whitespace(std::string_view text);
