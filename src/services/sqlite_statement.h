// Statement: one prepared SQLite statement, finalised when destroyed.
//
// Every failure comes back as the engine's message (sqlite3_errmsg) or, for a
// value that does not fit the type asked for, as a conversion error naming
// the column: "Invalid column type Null at index: 0, name: pagenumber".
// Values are always bound, never spliced into the SQL text.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "utils/result.h"

class Statement {
 public:
  // REQUIRES: `connection` outlives the statement and is used by one thread
  // at a time (the caller holds the connection's lock).
  static Result<Statement> prepare(sqlite3* connection, std::string_view sql);
  // Same, for a statement kept and run many times (SQLite's persistent hint).
  static Result<Statement> prepare_kept(sqlite3* connection, std::string_view sql);

  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as SQLite numbers them.
  Result<void> bind_int32(int index, int32_t value);
  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_null(int index);
  Result<void> bind_optional_int32(int index, const std::optional<int32_t>& value);
  Result<void> bind_optional_text(int index, const std::optional<std::string>& value);

  // Advances to the next row: true when a row is available, false when the
  // statement has run to its end.
  Result<bool> step();
  // Steps until the end, ignoring any rows.
  Result<void> run();
  // Back to before the first step, every parameter unbound (NULL).
  void reset();

  // Readers of the current row's columns (numbered from 0). An optional
  // reader gives nullopt for NULL; every other type mismatch, and an integer
  // outside the 32-bit range, is an error.
  Result<int64_t> read_int64(int column) const;
  Result<int32_t> read_int32(int column) const;
  Result<std::optional<int32_t>> read_optional_int32(int column) const;
  Result<std::string> read_text(int column) const;
  Result<std::optional<std::string>> read_optional_text(int column) const;

 private:
  Statement(sqlite3* connection, sqlite3_stmt* statement) : connection_(connection), statement_(statement) {}
  static Result<Statement> prepare_with(sqlite3* connection, std::string_view sql, unsigned int flags);
  Error engine_error() const;
  Error wrong_type(int column) const;
  Result<void> check_bind(int code) const;

  sqlite3* connection_ = nullptr;
  sqlite3_stmt* statement_ = nullptr;
};

// The engine's current error message of `connection`.
std::string sqlite_error_text(sqlite3* connection);
