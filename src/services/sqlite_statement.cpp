/*
 * Wraps one prepared SQLite statement from compilation to finalisation. A caller prepares it,
 * binds its values, steps through the rows and reads their columns; reset makes it ready for
 * another round. Engine failures become error Results carrying the connection's message. Reads
 * check the stored type first, so SQLite's silent conversions do not reach the caller.
 */
#include "services/sqlite_statement.h"

#include <limits>
#include <utility>

namespace {

// The default branch serves SQLITE_NULL, the one remaining column type.
const char* type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "Integer";
    case SQLITE_FLOAT:
      return "Real";
    case SQLITE_TEXT:
      return "Text";
    case SQLITE_BLOB:
      return "Blob";
    default:
      return "Null";
  }
}

}  // namespace

// The message belongs to the connection's most recent call, so it must be fetched before anything
// else runs there. Returning a string keeps it past the next call.
std::string sqlite_error_text(sqlite3* connection) {
  const char* message = sqlite3_errmsg(connection);
  return message ? message : "unknown database error";
}

Result<Statement> Statement::prepare(sqlite3* connection, std::string_view sql) {
  return prepare_with(connection, sql, 0);
}

// The flag tells SQLite that the statement will live long, so that it avoids its small pool of
// fast memory for it.
Result<Statement> Statement::prepare_kept(sqlite3* connection, std::string_view sql) {
  return prepare_with(connection, sql, SQLITE_PREPARE_PERSISTENT);
}

Result<Statement> Statement::prepare_with(sqlite3* connection, std::string_view sql, unsigned int flags) {
  sqlite3_stmt* statement = nullptr;
  // The length is passed along, so `sql` needs no terminator. The last argument is null, which
  // means that text after the first statement is ignored without notice.
  const int code =
      sqlite3_prepare_v3(connection, sql.data(), static_cast<int>(sql.size()), flags, &statement, nullptr);
  if (code != SQLITE_OK) {
    sqlite3_finalize(statement);
    return fail(sqlite_error_text(connection));
  }
  // Empty text or a mere comment compiles without an error but yields a null statement.
  if (!statement) return fail("statement text holds no statement");
  return Statement(connection, statement);
}

// The source is left with null, which sqlite3_finalize ignores, so the statement is finalised
// exactly once.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(std::exchange(other.statement_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  // Without this test a self-move would finalise the statement it is about to keep.
  if (this != &other) {
    sqlite3_finalize(statement_);
    connection_ = other.connection_;
    statement_ = std::exchange(other.statement_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(statement_); }

Error Statement::engine_error() const { return fail(sqlite_error_text(connection_)); }

// Must be called while the row is current, since it reads the type from the row. A text in column
// 2 named "title" gives "Invalid column type Text at index: 2, name: title".
Error Statement::wrong_type(int column) const {
  const char* name = sqlite3_column_name(statement_, column);
  return fail(std::string("Invalid column type ") + type_name(sqlite3_column_type(statement_, column)) +
              " at index: " + std::to_string(column) + ", name: " + (name ? name : ""));
}

Result<void> Statement::check_bind(int code) const {
  if (code != SQLITE_OK) return engine_error();
  return {};
}

// Parameter indexes count from 1, while the column indexes of the read methods count from 0.
Result<void> Statement::bind_int32(int index, int32_t value) {
  return check_bind(sqlite3_bind_int(statement_, index, value));
}

Result<void> Statement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so `value` may go away before the
  // statement runs.
  return check_bind(sqlite3_bind_text64(statement_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                                        SQLITE_UTF8));
}

Result<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(statement_, index)); }

Result<void> Statement::bind_optional_int32(int index, const std::optional<int32_t>& value) {
  return value ? bind_int32(index, *value) : bind_null(index);
}

Result<void> Statement::bind_optional_text(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, *value) : bind_null(index);
}

// True means a row is ready to read, false that the statement has finished. Text read from a row
// is copied out, so it outlives the next step.
Result<bool> Statement::step() {
  const int code = sqlite3_step(statement_);
  if (code == SQLITE_ROW) return true;
  if (code == SQLITE_DONE) return false;
  return engine_error();
}

void Statement::reset() {
  sqlite3_reset(statement_);  // its code repeats the last step's failure, already reported
  // sqlite3_reset keeps the bindings, so they are cleared separately; a parameter not bound again
  // is then NULL instead of an old value.
  sqlite3_clear_bindings(statement_);
}

// Steps to the end and discards any rows, which suits statements run for their effect.
Result<void> Statement::run() {
  while (true) {
    auto more = step();
    if (!more) return std::move(more).take_error();
    if (!*more) return {};
  }
}

Result<int64_t> Statement::read_int64(int column) const {
  // The type has to be tested before the read, because sqlite3_column_int64 would turn the text
  // "12" into 12 and NULL into 0.
  if (sqlite3_column_type(statement_, column) != SQLITE_INTEGER) return wrong_type(column);
  return static_cast<int64_t>(sqlite3_column_int64(statement_, column));
}

Result<int32_t> Statement::read_int32(int column) const {
  auto value = read_int64(column);
  if (!value) return std::move(value).take_error();
  // SQLite integers have 64 bits: 2147483647 still passes, while 2147483648 is reported instead of
  // being cut to a negative number.
  if (*value < std::numeric_limits<int32_t>::min() || *value > std::numeric_limits<int32_t>::max()) {
    return fail("Integer " + std::to_string(*value) + " out of range at index " + std::to_string(column));
  }
  return static_cast<int32_t>(*value);
}

Result<std::optional<int32_t>> Statement::read_optional_int32(int column) const {
  // Only NULL becomes an empty optional; a text or a real number still fails in read_int32.
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<int32_t>();
  auto value = read_int32(column);
  if (!value) return std::move(value).take_error();
  return std::optional<int32_t>(*value);
}

Result<std::string> Statement::read_text(int column) const {
  if (sqlite3_column_type(statement_, column) != SQLITE_TEXT) return wrong_type(column);
  // The text is fetched before its size, the order in which sqlite3_column_bytes is sure to
  // describe these very bytes.
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  // Building from the size keeps zero bytes inside the text, which a terminator-based copy would
  // cut off.
  return std::string(bytes ? bytes : "", bytes ? static_cast<size_t>(size) : 0);
}

// An empty optional stands for NULL, and an empty string for stored empty text; the two stay
// distinct.
Result<std::optional<std::string>> Statement::read_optional_text(int column) const {
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) return std::optional<std::string>();
  auto value = read_text(column);
  if (!value) return std::move(value).take_error();
  return std::optional<std::string>(std::move(value).value());
}
