/*
 * Holds the SQL that inserts, updates, pages, counts, selects and exports rows of the files table.
 * Reads and updates pass through run_query, which prepares, binds and steps one statement inside
 * with_connection; the export read has its own loop of the same shape. Inserts instead reuse
 * statements kept by the Database, looked up by a text that depends on the number of rows. Caller
 * values reach SQLite as bound parameters, not as SQL text. Where a query takes an isdone filter,
 * 0 and 1 narrow it and other numbers mean all rows.
 */
#include "services/catalogue_queries.h"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include "runtime/log.h"
#include "services/sqlite_statement.h"

namespace {

const Result<void> kDone{};

// Prepares `sql` under the inner lock, lets `bind` bind its parameters, steps
// through every row calling `on_row(statement)`, and finalises. The first
// failure ends the statement and is the result.
template <typename Bind, typename OnRow>
Result<void> run_query(Database& database, std::string_view sql, Bind&& bind, OnRow&& on_row) {
  // The statement is local to this callback, so it is gone before with_connection returns. Both
  // callbacks run inside it too, and on_row sees the current row only until the next step.
  return database.with_connection([&](sqlite3* connection) -> Result<void> {
    auto statement = Statement::prepare(connection, sql);
    if (!statement) return std::move(statement).take_error();
    if (auto bound = bind(*statement); !bound) return bound;
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).take_error();
      // A false step means there are no more rows, which is also how a statement without result
      // rows ends.
      if (!*row) return kDone;
      if (auto taken = on_row(*statement); !taken) return taken;
    }
  });
}

Result<void> bind_nothing(Statement&) { return kDone; }
Result<void> ignore_rows(const Statement&) { return kDone; }

// Binds values to parameters 1, 2, ... in order, stopping at the first failure.
template <typename... Binds>
Result<void> bind_all(Binds&&... binds) {
  // Starts as success. The comma fold runs left to right and calls a binder only while this still
  // holds success, so if the third fails, the fourth and later are skipped and the third's error
  // is returned.
  Result<void> outcome;
  ((outcome ? (outcome = binds(), 0) : 0), ...);
  return outcome;
}

// Decides both the SQL text and whether an isdone parameter is bound, so the two stay in step. A
// value such as 2 or -1 means no filter.
bool filters_isdone(int32_t isdone) { return isdone == 0 || isdone == 1; }

// Reads column 0 of the first row as a 64-bit integer.
Result<int64_t> single_count(Database& database, std::string_view sql,
                             const std::optional<int32_t>& parameter) {
  std::optional<int64_t> count;
  auto outcome = run_query(
      database, sql, [&](Statement& s) { return parameter ? s.bind_int32(1, *parameter) : kDone; },
      [&](const Statement& s) -> Result<void> {
        // Later rows are stepped over without being read, and the first value stands.
        if (count) return kDone;
        auto value = s.read_int64(0);
        if (!value) return std::move(value).take_error();
        count = *value;
        return kDone;
      });
  if (!outcome) return std::move(outcome).take_error();
  if (!count) return fail("Query returned no rows");
  return *count;
}

// Gives "a,b" for the list a, b. An absent list and an empty one both give empty text, and commas
// inside a keyword are left as they are.
std::string join_keywords(const std::optional<std::vector<std::string>>& keywords) {
  std::string text;
  if (!keywords) return text;
  for (size_t i = 0; i < keywords->size(); ++i) {
    if (i) text += ',';
    text += (*keywords)[i];
  }
  return text;
}

enum class FieldKind { kText, kInteger };

// Ties a JSON key to its SET clause and the JSON type it accepts. Keys match exactly, including
// case: "UserComment" updates the usercomment column, while "usercomment" is ignored. Since
// clauses come from this table alone, an unknown key cannot reach the SQL.
struct UpdatableField {
  std::string_view key;
  std::string_view clause;
  FieldKind kind;
};

// The order of this table is the order of the SET clauses.
constexpr std::array<UpdatableField, 9> kUpdatableFields{{
    {"title", "title = ?", FieldKind::kText},
    {"keywords", "keywords = ?", FieldKind::kText},
    {"description", "description = ?", FieldKind::kText},
    {"UserComment", "usercomment = ?", FieldKind::kText},
    {"iskeywords", "iskeywords = ?", FieldKind::kInteger},
    {"isdone", "isdone = ?", FieldKind::kInteger},
    {"isgetty", "isgetty = ?", FieldKind::kInteger},
    {"method", "method = ?", FieldKind::kInteger},
    {"enorcn", "enorcn = ?", FieldKind::kInteger},
}};

}  // namespace

std::optional<int32_t> json_integer_low_32_bits(const json& value) {
  // Unsigned values must be tested first, because is_number_integer is true for them as well and
  // the signed read below would then take those above the int64 range.
  if (value.is_number_unsigned()) {
    const auto number = value.get<uint64_t>();
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    // Keeps the low 32 bits instead of refusing large numbers: 4294967297 (2^32 + 1) gives 1, and
    // 2147483648 gives -2147483648.
    return static_cast<int32_t>(static_cast<uint32_t>(number));
  }
  if (value.is_number_integer()) {
    // Going through uint64_t keeps the bit pattern of negative numbers, so -1 stays -1.
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.get<int64_t>())));
  }
  // Floating-point numbers end here even when whole, so 1.0 is refused, as are strings, booleans
  // and null.
  return std::nullopt;
}

// For a finished record the flags override the given method: iskeywords 0 gives 2, and iskeywords
// 1 gives 0 or 1 after isgetty. An absent flag equals neither number, so such a record keeps its
// own method, as does an unfinished one.
std::optional<int32_t> derive_method(const NewFileRecord& record) {
  if (record.isdone == 1) {
    if (record.iskeywords == 0) return 2;
    if (record.iskeywords == 1 && record.isgetty == 0) return 0;
    if (record.iskeywords == 1 && record.isgetty == 1) return 1;
  }
  return record.method;
}

namespace {

// OR REPLACE deletes a row that conflicts on a unique key and inserts a fresh one, so columns not
// listed here do not keep their old values. The column order must match the binding order in
// bind_new_file.
constexpr std::string_view kInsertHead =
    "INSERT OR REPLACE INTO files ("
    "file, filepath, imagewidth, imageheight, mimetype, filetype, "
    "keywords, title, description, usercomment, iskeywords, enorcn, isgetty, isdone, isselected, method"
    ") VALUES ";
constexpr std::string_view kInsertRowValues = "(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Must equal the number of question marks in kInsertRowValues, since insert_files uses it as the
// distance between one row's parameters and the next.
constexpr int kInsertColumns = 16;

// The insert of `rows` rows, one VALUES list each.
std::string insert_statement_text(size_t rows) {
  std::string sql(kInsertHead);
  for (size_t i = 0; i < rows; ++i) {
    if (i) sql += ", ";
    sql += kInsertRowValues;
  }
  return sql;
}

// Builds the texts once, on first use, and then hands out references that stay valid. `rows` must
// lie between 1 and kMaxRowsPerInsert: the index is not checked here, and slot 0 holds no
// statement.
const std::string& insert_statement_for(size_t rows) {
  static const std::array<std::string, kMaxRowsPerInsert + 1> texts = [] {
    std::array<std::string, kMaxRowsPerInsert + 1> all;
    for (size_t n = 1; n <= kMaxRowsPerInsert; ++n) all[n] = insert_statement_text(n);
    return all;
  }();
  return texts[rows];
}

// Binds the sixteen values of `r` to the parameters from `first` on.
Result<void> bind_new_file(Statement& s, int first, const NewFileRecord& r) {
  const std::string keywords = join_keywords(r.keywords);
  // Works on the record as given, before the defaults below apply: a finished record without
  // iskeywords is stored with iskeywords 1 but keeps its own method.
  const std::optional<int32_t> method = derive_method(r);
  const int i = first;
  // The offsets follow the column list of kInsertHead. Missing flags get numbers, 1 for iskeywords
  // and 0 for the others, while method and the size, type and text fields go through the optional
  // binders.
  return bind_all([&] { return s.bind_text(i, r.file); }, [&] { return s.bind_text(i + 1, r.filepath); },
                  [&] { return s.bind_optional_int32(i + 2, r.imagewidth); },
                  [&] { return s.bind_optional_int32(i + 3, r.imageheight); },
                  [&] { return s.bind_optional_text(i + 4, r.mimetype); },
                  [&] { return s.bind_optional_text(i + 5, r.filetype); },
                  [&] { return s.bind_text(i + 6, keywords); },
                  [&] { return s.bind_optional_text(i + 7, r.title); },
                  [&] { return s.bind_optional_text(i + 8, r.description); },
                  [&] { return s.bind_optional_text(i + 9, r.usercomment); },
                  [&] { return s.bind_int32(i + 10, r.iskeywords.value_or(1)); },
                  [&] { return s.bind_int32(i + 11, r.enorcn.value_or(0)); },
                  [&] { return s.bind_int32(i + 12, r.isgetty.value_or(0)); },
                  [&] { return s.bind_int32(i + 13, r.isdone.value_or(0)); },
                  [&] { return s.bind_int32(i + 14, r.isselected.value_or(0)); },
                  [&] { return s.bind_optional_int32(i + 15, method); });
}

}  // namespace

Result<int64_t> insert_file(Database& database, const NewFileRecord& r) {
  // Imports run this for many files: prepared once, then reused.
  return database.with_connection([&](sqlite3* connection) -> Result<int64_t> {
    auto statement = database.kept_statement(insert_statement_for(1));
    if (!statement) return std::move(statement).take_error();
    Statement& s = **statement;
    if (auto bound = bind_new_file(s, 1, r); !bound) return std::move(bound).take_error();
    if (auto ran = s.run(); !ran) return std::move(ran).take_error();
    // Read inside the same with_connection call, because the row id belongs to the connection and
    // a later insert on it would change the value.
    return static_cast<int64_t>(sqlite3_last_insert_rowid(connection));
  });
}

Result<void> insert_files(Database& database, std::span<const NewFileRecord* const> records) {
  // Leaves early because there is no insert text for zero rows.
  if (records.empty()) return kDone;
  // Keeps the lookup in insert_statement_for within its table.
  if (records.size() > kMaxRowsPerInsert) return fail("too many rows for one insert");
  return database.with_connection([&](sqlite3*) -> Result<void> {
    auto statement = database.kept_statement(insert_statement_for(records.size()));
    if (!statement) return std::move(statement).take_error();
    Statement& s = **statement;
    for (size_t row = 0; row < records.size(); ++row) {
      // Parameters count from 1, so row 0 fills 1 to 16, row 1 fills 17 to 32 and row 2 starts at
      // 33. A failed bind returns before the statement runs, so nothing of the batch is written.
      if (auto bound = bind_new_file(s, static_cast<int>(row) * kInsertColumns + 1, *records[row]); !bound)
        return bound;
    }
    // The statement lets go of its copies of the values once it has run.
    auto ran = s.run();
    // Runs after a failure too; the outcome was saved first and is returned unchanged.
    s.reset();
    return ran;
  });
}

// Builds an UPDATE from the recognised keys. With {"isdone": 1, "title": "A"} the SQL becomes
// "UPDATE files SET title = ?, isdone = ? WHERE filepath = ?", with the title as parameter 1,
// isdone as 2 and the path as 3. A path that matches no row still counts as success.
Result<void> update_file_fields(Database& database, std::string_view filepath, const json& fields) {
  if (!fields.is_object()) return kDone;
  struct Clause {
    const UpdatableField* field;
    const json* value;
  };
  std::vector<Clause> clauses;
  std::string sql = "UPDATE files SET ";
  for (const auto& field : kUpdatableFields) {
    const auto found = fields.find(field.key);
    if (found == fields.end()) continue;
    const bool accepted =
        field.kind == FieldKind::kText ? found->is_string() : json_integer_low_32_bits(*found).has_value();
    // A value of the wrong type is skipped without an error, and the other fields are still
    // updated.
    if (!accepted) continue;
    if (!clauses.empty()) sql += ", ";
    sql += field.clause;
    // Stores pointers into the constant table and into `fields`; both outlive the query, which
    // finishes before this function returns.
    clauses.push_back({&field, &*found});
  }
  // Without a clause the SET list would be empty and the SQL invalid.
  if (clauses.empty()) return kDone;
  sql += " WHERE filepath = ?";
  return run_query(
      database, sql,
      [&](Statement& s) -> Result<void> {
        int index = 1;
        for (const auto& clause : clauses) {
          // Clauses are bound in the order they were appended. Reading the optional integer
          // directly relies on the acceptance test above having passed for the same value.
          auto bound = clause.field->kind == FieldKind::kText
                           ? s.bind_text(index, clause.value->get_ref<const std::string&>())
                           : s.bind_int32(index, *json_integer_low_32_bits(*clause.value));
          if (!bound) return bound;
          ++index;
        }
        // After the loop the index is one past the last clause, which is the WHERE parameter.
        return s.bind_text(index, filepath);
      },
      ignore_rows);
}

// A path without a row is a success holding an empty optional, so callers can tell it from a
// failed query.
Result<std::optional<FileRecord>> get_file_by_path(Database& database, std::string_view filepath) {
  std::optional<FileRecord> found;
  auto outcome = run_query(
      database, "SELECT * FROM files WHERE filepath = ?",
      [&](Statement& s) { return s.bind_text(1, filepath); },
      [&](const Statement& s) -> Result<void> {
        if (found) return kDone;
        auto record = read_file_record(s);
        if (!record) return std::move(record).take_error();
        found = std::move(record).value();
        return kDone;
      });
  if (!outcome) return std::move(outcome).take_error();
  return found;
}

Result<std::vector<FileRecord>> load_files_page(Database& database, int32_t page, int32_t isdone,
                                                int32_t pagesize) {
  // The id breaks ties between names that are equal in lower case. Without it their order could
  // differ between queries, and a row could show up on two pages or on none.
  static constexpr std::string_view kFiltered =
      "SELECT * FROM files WHERE isdone = ? ORDER BY LOWER(file) ASC, id ASC LIMIT ? OFFSET ?";
  static constexpr std::string_view kAll =
      "SELECT * FROM files ORDER BY LOWER(file) ASC, id ASC LIMIT ? OFFSET ?";
  const bool filtered = filters_isdone(isdone);
  // Pages count from 1: page 3 with 50 rows a page skips (3 - 1) * 50 = 100. Unsigned arithmetic
  // makes extreme inputs wrap instead of overflowing a signed type. Page 0 gives -50, which SQLite
  // treats as no offset.
  const auto offset =
      static_cast<int32_t>((static_cast<uint32_t>(page) - 1u) * static_cast<uint32_t>(pagesize));
  std::vector<FileRecord> rows;
  // The cap stops a huge pagesize from reserving memory up front, and the test keeps a negative
  // one from turning into an enormous size_t. SQLite reads a negative LIMIT as no limit.
  if (pagesize > 0) rows.reserve(static_cast<size_t>(std::min(pagesize, 1000)));
  auto outcome = run_query(
      database, filtered ? kFiltered : kAll,
      [&](Statement& s) -> Result<void> {
        int index = 1;
        // The filter takes parameter 1 and moves the limit and offset to 2 and 3; without it they
        // are 1 and 2.
        if (filtered) {
          if (auto bound = s.bind_int32(index++, isdone); !bound) return bound;
        }
        if (auto bound = s.bind_int32(index++, pagesize); !bound) return bound;
        return s.bind_int32(index, offset);
      },
      [&](const Statement& s) -> Result<void> {
        auto record = read_file_record(s);
        if (!record) return std::move(record).take_error();
        rows.push_back(std::move(record).value());
        return kDone;
      });
  if (!outcome) return std::move(outcome).take_error();
  return rows;
}

Result<std::vector<int64_t>> count_pages(Database& database, int32_t isdone, int32_t pagesize) {
  // Rounds up using integer division: with 50 rows a page, 101 files give 150 / 50 = 3, 100 files
  // give 149 / 50 = 2, and no files give 0. The aggregate yields one row, so a successful result
  // holds one number.
  static constexpr std::string_view kFiltered =
      "SELECT CAST((count(*) + ? - 1) / ? AS INTEGER) as pagenumber FROM files WHERE isdone = ?";
  static constexpr std::string_view kAll =
      "SELECT CAST((count(*) + ? - 1) / ? AS INTEGER) as pagenumber FROM files";
  const bool filtered = filters_isdone(isdone);
  std::vector<int64_t> pages;
  auto outcome = run_query(
      database, filtered ? kFiltered : kAll,
      [&](Statement& s) -> Result<void> {
        if (auto bound = s.bind_int32(1, pagesize); !bound) return bound;
        if (auto bound = s.bind_int32(2, pagesize); !bound) return bound;
        return filtered ? s.bind_int32(3, isdone) : kDone;
      },
      [&](const Statement& s) -> Result<void> {
        auto value = s.read_int64(0);
        if (!value) return std::move(value).take_error();
        pages.push_back(*value);
        return kDone;
      });
  if (!outcome) return std::move(outcome).take_error();
  return pages;
}

Result<int64_t> count_files(Database& database, int32_t isdone) {
  if (filters_isdone(isdone)) {
    return single_count(database, "SELECT count(*) as count FROM files WHERE isdone = ?", isdone);
  }
  return single_count(database, "SELECT count(*) as count FROM files", std::nullopt);
}

// Stores the number as given, but count_selected and selected_paths look for exactly 1. A path
// without a row is not an error.
Result<void> set_selected(Database& database, std::string_view filepath, int32_t isselected) {
  return run_query(
      database, "UPDATE files SET isselected = ? WHERE filepath = ?",
      [&](Statement& s) -> Result<void> {
        if (auto bound = s.bind_int32(1, isselected); !bound) return bound;
        return s.bind_text(2, filepath);
      },
      ignore_rows);
}

Result<void> set_selected_all(Database& database, int32_t isselected, int32_t isdone) {
  // The isdone value is written into the SQL instead of bound, so all three texts have a single
  // parameter and share one binder.
  std::string_view sql = "UPDATE files SET isselected = ?";
  if (isdone == 1) sql = "UPDATE files SET isselected = ? WHERE isdone = 1";
  if (isdone == 0) sql = "UPDATE files SET isselected = ? WHERE isdone = 0";
  return run_query(
      database, sql, [&](Statement& s) { return s.bind_int32(1, isselected); }, ignore_rows);
}

Result<int64_t> count_selected(Database& database) {
  return single_count(database, "SELECT count(*) as count FROM files WHERE isselected = 1", std::nullopt);
}

namespace {

// The first column of every row of `sql`, a path per row.
Result<std::vector<std::string>> path_column(Database& database, std::string_view sql) {
  std::vector<std::string> paths;
  auto outcome = run_query(database, sql, bind_nothing, [&](const Statement& s) -> Result<void> {
    auto path = s.read_text(0);
    // One unreadable path fails the whole call, and the paths gathered so far are dropped.
    if (!path) return std::move(path).take_error();
    paths.push_back(std::move(path).value());
    return kDone;
  });
  if (!outcome) return std::move(outcome).take_error();
  return paths;
}

}  // namespace

// The query has no ORDER BY, so callers must not rely on the order of the paths.
Result<std::vector<std::string>> selected_paths(Database& database) {
  return path_column(database, "SELECT filepath FROM files WHERE isselected = 1");
}

Result<std::vector<std::string>> all_file_paths(Database& database) {
  return path_column(database, "SELECT filepath FROM files");
}

// Groups finished rows by stored method: 1 also takes 4, 2 stands alone, and any other argument
// selects 0 and 3. Rows whose method is NULL match none of these.
std::string_view export_statement(int32_t method) {
  switch (method) {
    case 1:
      return "SELECT * FROM files WHERE isdone = 1 AND method IN (1, 4) ORDER BY LOWER(file) ASC, id ASC";
    case 2:
      return "SELECT * FROM files WHERE isdone = 1 AND method = 2 ORDER BY LOWER(file) ASC, id ASC";
    default:
      return "SELECT * FROM files WHERE isdone = 1 AND method IN (0, 3) ORDER BY LOWER(file) ASC, id ASC";
  }
}

Result<std::vector<ExportRecord>> load_export_records(Database& database, int32_t method) {
  const std::string_view sql = export_statement(method);
  std::vector<ExportRecord> records;
  auto outcome = database.with_connection([&](sqlite3* connection) -> Result<void> {
    // Logged before preparing, so the SQL appears even when the statement cannot be prepared.
    log_out("[DEBUG get_done_file_data] SQL: " + std::string(sql));
    auto statement = Statement::prepare(connection, sql);
    if (!statement) return std::move(statement).take_error();
    while (true) {
      auto row = statement->step();
      if (!row) return std::move(row).take_error();
      if (!*row) return kDone;
      // A row that cannot be mapped ends the load with its error, so callers get either the full
      // list or none of it.
      auto record = map_export_row(*statement);
      if (!record) return std::move(record).take_error();
      records.push_back(std::move(record).value());
    }
  });
  if (!outcome) return std::move(outcome).take_error();
  return records;
}
