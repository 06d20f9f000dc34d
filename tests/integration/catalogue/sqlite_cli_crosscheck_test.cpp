// Paging and counting through the commands, checked against the sqlite3
// command-line tool running the same statements on the same rows.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "async_test.h"
#include "command_client.h"
#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"

namespace {

namespace fs = std::filesystem;

std::string sql_literal(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
  return quoted + "'";
}

// Runs `script` with the sqlite3 tool on a fresh in-memory database and gives
// its output lines.
std::vector<std::string> run_sqlite_cli(const std::string& script) {
  // mkdtemp writes the generated name over the X's, so this must be a writable array, and folder
  // points into it.
  char folder_template[] = "/tmp/catalogue-cli-XXXXXX";
  const char* folder = mkdtemp(folder_template);
  EXPECT_NE(folder, nullptr);
  const fs::path input = fs::path(folder) / "script.sql";
  const fs::path output = fs::path(folder) / "out.txt";
  std::ofstream(input) << script;
  // -bail stops at the first failing statement with a non-zero exit status, and 2>&1 puts the
  // error text among the output lines.
  const std::string command =
      "sqlite3 -batch -bail :memory: < '" + input.string() + "' > '" + output.string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "sqlite3 failed";
  std::ifstream in(output);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  fs::remove_all(folder);
  return lines;
}

// The page offset as the catalogue computes it: 32-bit, wrapping.
int32_t wrapped_offset(int32_t page, int32_t pagesize) {
  // The product of two 32-bit values fits in 64 bits. Going through unsigned then keeps its low 32
  // bits: page INT32_MAX with pagesize 10 gives 21474836460, which wraps to -20. SQLite treats a
  // negative OFFSET as 0.
  const int64_t product = (static_cast<int64_t>(page) - 1) * static_cast<int64_t>(pagesize);
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(product)));
}

// Values other than 0 and 1 mean no filter, so 2 selects the whole table and not just the rows
// stored with isdone 2.
std::string filter_clause(int32_t isdone) {
  return isdone == 0 || isdone == 1 ? " WHERE isdone = " + std::to_string(isdone) : "";
}

TEST(SqliteCliCrossCheck, PagingOrderLimitsAndCountsMatchTheEngineTool) {
  // Names that stress the ordering: letter case, ties after folding, digits,
  // punctuation, non-ASCII letters, quotes.
  const std::array<const char*, 16> stems = {"a", "A", "b", "B", "img", "IMG", "Img", "_x", "x_",
                                             "\xC3\x84pfel", "\xC3\xA9t\xC3\xA9", "z", "Z9", "10", "9", "o'k"};
  // The fixed seed gives the same number sequence on each run, so a mismatch can be reproduced.
  std::mt19937 random(20240601);
  std::vector<NewFileRecord> records;
  for (int i = 0; i < 300; ++i) {
    NewFileRecord record;
    record.file = std::string(stems[random() % stems.size()]) + std::to_string(random() % 7) +
                  (random() % 2 ? ".jpg" : ".PNG");
    record.filepath = "/photos/" + std::to_string(i) + "/" + record.file;
    record.isdone = static_cast<int32_t>(random() % 3);  // 0, 1 and 2
    records.push_back(record);
  }
  // The comparison is by id, and both sides number rows in insertion order, so the catalogue has
  // to start empty and receive the records in the same order as the script.
  ASSERT_TRUE(call_command("drop_table").ok());
  run_on_workers([&]() -> awaitable<void> {
    for (const auto& record : records) {
      auto database = co_await DATABASE.lock();
      EXPECT_TRUE(insert_file(*database, record).ok());
    }
  }());

  std::string script = std::string(kCatalogueSchema) + "\n";
  for (const auto& r : records) {
    script += "INSERT INTO files (file, filepath, isdone) VALUES (" + sql_literal(r.file) + ", " +
              sql_literal(r.filepath) + ", " + std::to_string(*r.isdone) + ");\n";
  }
  struct Query {
    int32_t page, isdone, pagesize;
  };
  std::vector<Query> queries;
  for (int32_t isdone : {0, 1, 2, -1}) {
    // A LIMIT of 0 returns no rows, while a negative one means no upper bound in SQLite.
    for (int32_t pagesize : {10, 7, 100, 1, 0, -1, -10}) {
      for (int32_t page : {1, 2, 3, 0, -2, 5, 40, INT32_MIN, INT32_MAX}) queries.push_back({page, isdone, pagesize});
    }
  }
  // A '#' row goes before each result so that an empty page still gets its own, empty, answer. Ids
  // and page counts are numbers and cannot be mistaken for it. Ordering by id settles names that
  // are equal after LOWER.
  for (const auto& q : queries) {
    script += "SELECT '#';\nSELECT id FROM files" + filter_clause(q.isdone) +
              " ORDER BY LOWER(file) ASC, id ASC LIMIT " + std::to_string(q.pagesize) + " OFFSET " +
              std::to_string(wrapped_offset(q.page, q.pagesize)) + ";\n";
  }
  // SQLite's integer division truncates toward zero. For the 300 unfiltered rows, pagesize 7 gives
  // 306 / 7 = 43 and pagesize -10 gives 289 / -10 = -28. Size 0 is left out here, as the division
  // would yield NULL.
  for (int32_t isdone : {0, 1, 2}) {
    for (int32_t pagesize : {10, 7, 1, -1, -10}) {
      script += "SELECT '#';\nSELECT CAST((count(*) + " + std::to_string(pagesize) + " - 1) / " +
                std::to_string(pagesize) + " AS INTEGER) FROM files" + filter_clause(isdone) + ";\n";
    }
  }

  const auto lines = run_sqlite_cli(script);
  std::vector<std::vector<std::string>> answers;
  for (const auto& line : lines) {
    if (line == "#") {
      answers.emplace_back();
    } else {
      ASSERT_FALSE(answers.empty()) << "unexpected output: " << line;
      answers.back().push_back(line);
    }
  }
  // 4 filters, 7 sizes and 9 pages make 252 page queries; the 3 by 5 count queries add the 15.
  ASSERT_EQ(answers.size(), queries.size() + 15);

  // One index runs through both loops below, so they must visit the queries in the order in which
  // the script was built.
  size_t next = 0;
  for (const auto& q : queries) {
    const json page = call_command("load_from_sqlite", {{"page", q.page}, {"isdone", q.isdone}, {"pagesize", q.pagesize}})
                          .value.value_or(json());
    ASSERT_TRUE(page.is_array());
    std::vector<std::string> ids;
    for (const auto& row : page) ids.push_back(std::to_string(row["id"].get<int64_t>()));
    EXPECT_EQ(ids, answers[next++]) << "page " << q.page << " isdone " << q.isdone << " pagesize " << q.pagesize;
  }
  for (int32_t isdone : {0, 1, 2}) {
    for (int32_t pagesize : {10, 7, 1, -1, -10}) {
      const json pages = call_command("get_count_by_page", {{"isdone", isdone}, {"pagesize", pagesize}})
                             .value.value_or(json());
      ASSERT_EQ(pages.size(), 1u);
      EXPECT_EQ(std::vector<std::string>{std::to_string(pages[0]["pagenumber"].get<int64_t>())}, answers[next++])
          << "isdone " << isdone << " pagesize " << pagesize;
    }
  }
}

}  // namespace
