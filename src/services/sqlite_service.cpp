/*
 * Creates and resets the in-memory catalogue and supplies the DATABASE object that holds it.
 * Opening sets up the connection, hands it to a Database and then runs the schema batch; a reset
 * drops the table and runs the same batch again. Since the data lives in ":memory:", it is gone
 * once the connection closes.
 */
#include "services/sqlite_service.h"

#include <string>

#include "core/state_objects.h"
#include "services/sqlite_statement.h"

// IF NOT EXISTS lets the batch run on a catalogue that already has the table, which it then leaves
// as it is. UNIQUE on filepath allows one row per path.
const std::string_view kCatalogueSchema =
    "CREATE TABLE IF NOT EXISTS files ("
    "id INTEGER PRIMARY KEY AUTOINCREMENT, "
    "file TEXT NOT NULL, "
    "filepath TEXT NOT NULL UNIQUE, "
    "imagewidth INTEGER, "
    "imageheight INTEGER, "
    "mimetype TEXT, "
    "filetype TEXT, "
    "keywords TEXT, "
    "title TEXT, "
    "description TEXT, "
    "usercomment TEXT, "
    "iskeywords INTEGER DEFAULT 1, "
    "enorcn INTEGER DEFAULT 0, "
    "isgetty INTEGER DEFAULT 0, "
    "isdone INTEGER DEFAULT 0, "
    "isselected INTEGER DEFAULT 0, "
    "method INTEGER DEFAULT null"
    ");\n"
    "CREATE INDEX IF NOT EXISTS idx_isdone ON files(isdone);\n"
    "CREATE INDEX IF NOT EXISTS idx_isgetty ON files(isgetty);\n"
    "CREATE INDEX IF NOT EXISTS idx_iskeywords ON files(iskeywords);\n"
    "CREATE INDEX IF NOT EXISTS idx_isselected ON files(isselected);\n"
    "CREATE INDEX IF NOT EXISTS idx_enorcn ON files(enorcn);\n";

Result<void> create_schema(sqlite3* connection) {
  char* message = nullptr;
  // The schema is fixed text; sqlite3_exec runs its statements in order and
  // stops at the first failure.
  const std::string batch(kCatalogueSchema);
  if (sqlite3_exec(connection, batch.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before sqlite3_free, which releases the engine's message and accepts
    // null.
    std::string text = message ? message : sqlite_error_text(connection);
    sqlite3_free(message);
    return fail(std::move(text));
  }
  return {};
}

// The returned pointer stays valid while more statements are added, because a std::map does not
// move its elements. Two requests for the same text share one Statement, so the first use must be
// over before the second request.
Result<Statement*> Database::kept_statement(std::string_view sql) {
  auto found = kept_.find(sql);
  if (found == kept_.end()) {
    auto prepared = Statement::prepare_kept(connection_, sql);
    if (!prepared) return std::move(prepared).take_error();
    found = kept_.emplace(std::string(sql), std::move(prepared).value()).first;
  } else {
    // An earlier use may have stopped midway through its rows; without the reset its position and
    // bound values would carry over.
    found->second.reset();
  }
  return &found->second;
}

Result<std::unique_ptr<Database>> open_database() {
  // No memory statistics: they take one process-wide mutex around every
  // allocation of the engine, which an import's inserts make by the
  // thousand. Refused (and harmless) once the library is initialised.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
  sqlite3* connection = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int code = sqlite3_open_v2(":memory:", &connection, flags, nullptr);
  if (code != SQLITE_OK) {
    // A failed open can still hand out a connection, which holds the message and has to be closed;
    // the text is copied before that.
    std::string text = connection ? sqlite_error_text(connection) : sqlite3_errstr(code);
    sqlite3_close(connection);
    return fail("Failed to initialize database: " + text);
  }
  // From here on the Database owns the connection, so the failing return below closes it too.
  auto database = std::make_unique<Database>(connection);
  sqlite3_extended_result_codes(connection, 1);
  sqlite3_busy_timeout(connection, 5000);
  auto schema = create_schema(connection);
  if (!schema) return fail("Failed to initialize database: " + schema.error());
  return database;
}

Result<void> recreate_files_table(Database& database) {
  return database.with_connection([](sqlite3* connection) -> Result<void> {
    {
      // The inner block finalises the drop statement before the schema batch runs on the same
      // connection.
      auto drop = Statement::prepare(connection, "DROP TABLE IF EXISTS files");
      if (!drop) return std::move(drop).take_error();
      auto dropped = drop->run();
      if (!dropped) return dropped;
    }
    return create_schema(connection);
  });
}

StateObject<Database> DATABASE{[]() { return open_database(); }};
