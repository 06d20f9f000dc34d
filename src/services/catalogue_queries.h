// The catalogue's row operations on the table `files`.
//
// Each runs exactly one statement under the connection's inner lock and
// releases it before returning. REQUIRES for every function: the caller holds
// DATABASE around the call and passes its payload:
//
//   auto database = co_await DATABASE.lock();
//   auto row = get_file_by_path(*database, path);
//
// Failures carry the engine's message (or the conversion error of a value
// that does not fit its field). All values are bound; the SQL text is only
// ever one of the fixed statements below.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/catalogue_records.h"
#include "services/sqlite_service.h"
#include "utils/json.h"
#include "utils/result.h"

// A JSON integer (no fraction or exponent) within the signed 64-bit range,
// cut to its low 32 bits (4294967297 gives 1); nullopt for anything else.
std::optional<int32_t> json_integer_low_32_bits(const json& value);

// The `method` stored for a new row: 0 for a done keyword row, 1 for a done
// Getty row, 2 for any done prompt row, else the record's own method.
std::optional<int32_t> derive_method(const NewFileRecord& record);

// "INSERT OR REPLACE" of all sixteen columns: a row with the same filepath is
// replaced by a new row with a new, larger id. Gives the new row's id.
Result<int64_t> insert_file(Database& database, const NewFileRecord& record);

inline constexpr size_t kMaxRowsPerInsert = 16;

// insert_file for up to kMaxRowsPerInsert records as one statement, in their
// order: each row gets a new id, larger than the one before, and a later
// record replaces an earlier one of the same filepath. All or nothing: after
// a failure none of the records is in the table.
Result<void> insert_files(Database& database, std::span<const NewFileRecord* const> records);

// Sets the fields of `fields` (a JSON object) on the row of `filepath`, in
// the fixed order title, keywords, description, UserComment (column
// usercomment), iskeywords, isdone, isgetty, method, enorcn. Texts must be
// JSON strings; flags JSON integers in the 64-bit range, bound as their low
// 32 bits. Other keys and ill-typed values are ignored; with nothing to set,
// or for a path in no row, nothing changes and the result is success.
Result<void> update_file_fields(Database& database, std::string_view filepath, const json& fields);

// The row whose filepath equals `filepath` byte for byte, or nullopt.
Result<std::optional<FileRecord>> get_file_by_path(Database& database, std::string_view filepath);

// One page in display order (file name with ASCII letters folded, then id).
// isdone 0 or 1 filters, any other value takes every row; the offset is
// (page - 1) * pagesize in wrapping 32-bit arithmetic; SQLite's LIMIT rules
// apply (negative pagesize: no limit; negative offset: 0).
Result<std::vector<FileRecord>> load_files_page(Database& database, int32_t page, int32_t isdone,
                                                int32_t pagesize);

// The number of pages of `pagesize` rows under the isdone filter, as SQLite
// computes (count + pagesize - 1) / pagesize. Page size 0 fails with
// "Invalid column type Null at index: 0, name: pagenumber".
Result<std::vector<int64_t>> count_pages(Database& database, int32_t isdone, int32_t pagesize);

// The number of rows under the isdone filter.
Result<int64_t> count_files(Database& database, int32_t isdone);

// Stores `isselected` unchanged on the row of `filepath`.
Result<void> set_selected(Database& database, std::string_view filepath, int32_t isselected);

// Stores `isselected` on every row under the isdone filter.
Result<void> set_selected_all(Database& database, int32_t isselected, int32_t isdone);

// Rows whose isselected is exactly 1: their number, and their paths in the
// order SQLite gives them (ascending id with this schema).
Result<int64_t> count_selected(Database& database);
Result<std::vector<std::string>> selected_paths(Database& database);

// Every row's path, in the order SQLite gives them ("SELECT filepath FROM files").
Result<std::vector<std::string>> all_file_paths(Database& database);

// The export query of a method group: 1 Getty and enhanced Getty, 2 prompt,
// any other value normal and enhanced normal.
std::string_view export_statement(int32_t method);

// Runs the export query of `method`'s group and maps every row. Writes
// "[DEBUG get_done_file_data] SQL: <statement>" to the standard output under
// the inner lock, before the statement is prepared.
Result<std::vector<ExportRecord>> load_export_records(Database& database, int32_t method);
