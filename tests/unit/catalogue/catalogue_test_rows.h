// Small helpers for building catalogue rows in tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"

inline std::unique_ptr<Database> fresh_database() {
  auto database = open_database();
  EXPECT_TRUE(database.ok()) << database.error();
  return std::move(database).value();
}

// The path is the folder, a slash and the name, so row_named("a.jpg") gives /photos/a.jpg. Fields
// other than these two are left as NewFileRecord sets them.
inline NewFileRecord row_named(const std::string& name, const std::string& folder = "/photos") {
  NewFileRecord record;
  record.file = name;
  record.filepath = folder + "/" + name;
  return record;
}

// A failed insert is recorded without stopping the test, and the caller then gets -1 instead of a
// row id.
inline int64_t insert_or_die(Database& database, const NewFileRecord& record) {
  auto id = insert_file(database, record);
  EXPECT_TRUE(id.ok()) << id.error();
  return id.ok() ? *id : -1;
}

// Runs raw SQL on the connection (test setup only).
inline void exec_sql(Database& database, const std::string& sql) {
  database.with_connection([&](sqlite3* connection) {
    char* message = nullptr;
    const int code = sqlite3_exec(connection, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(code, SQLITE_OK) << (message ? message : "");
    // SQLite allocates the error text, so it has to go back through sqlite3_free, which does
    // nothing for null.
    sqlite3_free(message);
    return 0;
  });
}
