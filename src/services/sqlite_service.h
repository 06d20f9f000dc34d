// Database: the catalogue's one in-memory SQLite connection, the payload of
// the process-wide DATABASE object (core/state_objects.h).
//
// Two locks guard the connection, always in this order: DATABASE's
// asynchronous mutex, held by the caller around one catalogue operation, then
// the inner blocking lock, which each operation takes for exactly one
// statement (prepare, bind, step, finalise) through `with_connection`.
// Statements run on the caller's worker thread; SQLite's own connection mutex
// is off, these two locks serialise every use.
#pragma once

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "services/sqlite_statement.h"
#include "utils/result.h"

class Database {
 public:
  // Takes ownership of an open connection.
  explicit Database(sqlite3* connection) : connection_(connection) {}
  ~Database() {
    kept_.clear();  // finalised before the connection closes
    sqlite3_close(connection_);
  }
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Runs `operation(sqlite3*)` under the inner lock and returns what it
  // returns. REQUIRES: the caller holds DATABASE (or owns this Database);
  // `operation` runs one statement and keeps no pointer to the connection.
  template <typename Operation>
  auto with_connection(Operation&& operation) {
    std::lock_guard lock(mutex_);
    return operation(connection_);
  }

  // The statement of `sql`, prepared on its first use and kept for the
  // connection's life (the engine prepares it again after a schema change),
  // handed out reset and unbound. REQUIRES: called inside with_connection;
  // the pointer is used only there.
  Result<Statement*> kept_statement(std::string_view sql);

 private:
  std::mutex mutex_;
  sqlite3* connection_;
  std::map<std::string, Statement, std::less<>> kept_;
};

// The table `files` and its five indexes, one batch of six statements.
extern const std::string_view kCatalogueSchema;

// Opens a fresh in-memory catalogue (":memory:", read-write, create, URI
// names, extended result codes, no SQLite mutex, 5000 ms busy time-out) and
// creates the schema. The error is "Failed to initialize database: " and the
// engine's message.
Result<std::unique_ptr<Database>> open_database();

// Runs the schema batch on `connection`, stopping at the first failing
// statement (those before it stay in effect).
Result<void> create_schema(sqlite3* connection);

// Empties the catalogue: "DROP TABLE IF EXISTS files", then the schema again,
// both under one hold of the inner lock. Ids restart at 1. If the drop fails
// nothing changes; if the schema then fails the table stays missing.
// REQUIRES: the caller holds DATABASE across the call.
Result<void> recreate_files_table(Database& database);
