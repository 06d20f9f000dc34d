// The eleven catalogue commands through the real dispatcher, on the process's
// own DATABASE.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "async_test.h"
#include "command_client.h"
#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"

namespace {

// Sends one command and returns its value. A failure is recorded with EXPECT, since ASSERT cannot
// be used in a function that returns a value, so the test goes on with a null json and the
// caller's own comparison normally fails too.
json ok_value(std::string_view name, const json& arguments = json::object()) {
  auto reply = call_command(name, arguments);
  EXPECT_TRUE(reply.ok()) << name << ": " << reply.error.value_or("");
  return reply.value.value_or(json());
}

// The mirror of ok_value: an unexpected success records a failure and yields an empty string, so a
// caller comparing with a real message fails as well.
std::string error_of(std::string_view name, const json& arguments = json::object()) {
  auto reply = call_command(name, arguments);
  EXPECT_FALSE(reply.ok()) << name;
  return reply.error.value_or("");
}

// Empties the catalogue and inserts `records` in order.
void load_catalogue(const std::vector<NewFileRecord>& records) {
  // ASSERT leaves just this helper, not the test that called it. After a failed drop the records
  // are not inserted and the test carries on with whatever the catalogue holds.
  ASSERT_EQ(ok_value("drop_table"), json(true));
  // The lambda's captures live in a temporary closure, so the coroutine has to finish before
  // run_on_workers returns; `records` is also held by reference.
  run_on_workers([&]() -> awaitable<void> {
    for (const auto& record : records) {
      // The lock is scoped to one pass of the loop, so DATABASE is released between inserts.
      auto database = co_await DATABASE.lock();
      auto id = insert_file(*database, record);
      EXPECT_TRUE(id.ok()) << id.error();
    }
  }());
}

// Builds a record whose path is always "/photos/" plus the name, which is the key the tests look
// rows up by. Fields left unset here, such as title, come back as null in the row objects.
NewFileRecord row(const std::string& name, int32_t isdone = 0) {
  NewFileRecord record;
  record.file = name;
  record.filepath = "/photos/" + name;
  record.isdone = isdone;
  record.iskeywords = 1;  // as the import passes them
  record.isgetty = 0;
  return record;
}

std::vector<std::string> files_of(const json& rows) {
  std::vector<std::string> names;
  for (const auto& r : rows) names.push_back(r["file"]);
  return names;
}

// Pins the shape of each "nothing there" answer: list commands give an empty array, single-row
// lookups an empty object, counts 0, and the page count still one row, with pagenumber 0. Dropping
// an already empty catalogue succeeds too.
TEST(CatalogueCommands, EmptyCatalogueAnswers) {
  ASSERT_EQ(ok_value("drop_table"), json(true));
  EXPECT_EQ(ok_value("load_from_sqlite", {{"page", 1}, {"isdone", 2}, {"pagesize", 10}}), json::array());
  EXPECT_EQ(ok_value("get_count_by_page", {{"isdone", 2}, {"pagesize", 10}}),
            json::parse(R"([{"pagenumber":0}])"));
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 2}}), json(0));
  EXPECT_EQ(ok_value("get_selected_files_number"), json(0));
  EXPECT_EQ(ok_value("get_selected_file_paths"), json::array());
  EXPECT_EQ(ok_value("get_single_file_by_path", {{"filepath", "/photos/a.jpg"}}), json::object());
  EXPECT_EQ(ok_value("get_data_to_edit", {{"filepath", "/photos/a.jpg"}}), json::object());
  EXPECT_EQ(ok_value("get_filedata_to_export", {{"method", 0}}), json::array());
  EXPECT_EQ(ok_value("drop_table"), json(true));
}

TEST(CatalogueCommands, PagesCountsAndRowObjects) {
  std::vector<NewFileRecord> records;
  // Every fifth row is done, so 5 of the 25 are (0, 5, 10, 15, 20) and 20 are not. The zero
  // padding makes name order agree with insertion order.
  for (int i = 0; i < 25; ++i) records.push_back(row("img" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg", i % 5 == 0));
  records[0].imagewidth = 640;
  records[0].keywords = std::vector<std::string>{"sky", "sea"};
  load_catalogue(records);

  const json page1 = ok_value("load_from_sqlite", {{"page", 1}, {"isdone", 2}, {"pagesize", 10}});
  ASSERT_EQ(page1.size(), 10u);
  // The whole text is compared, so a renamed, added or reordered key fails here. Keywords come
  // back as one comma-joined string, and the id is 1 because the catalogue was just emptied.
  EXPECT_EQ(to_compact_text(page1[0]),
            R"({"description":null,"enorcn":0,"file":"img00.jpg","filepath":"/photos/img00.jpg","filetype":null,)"
            R"("id":1,"imageheight":null,"imagewidth":640,"isdone":1,"isgetty":0,"iskeywords":1,"isselected":0,)"
            R"("keywords":"sky,sea","method":0,"mimetype":null,"title":null,"usercomment":null})");
  // With 25 rows and a page size of 10, page 3 holds the last 5 and page 4 is empty rather than an
  // error.
  EXPECT_EQ(ok_value("load_from_sqlite", {{"page", 3}, {"isdone", 2}, {"pagesize", 10}}).size(), 5u);
  EXPECT_EQ(ok_value("load_from_sqlite", {{"page", 4}, {"isdone", 2}, {"pagesize", 10}}), json::array());
  EXPECT_EQ(files_of(ok_value("load_from_sqlite", {{"page", 1}, {"isdone", 1}, {"pagesize", 3}})),
            (std::vector<std::string>{"img00.jpg", "img05.jpg", "img10.jpg"}));
  EXPECT_EQ(ok_value("load_from_sqlite", {{"page", 1}, {"isdone", 2}, {"pagesize", 0}}), json::array());
  // A negative page size returns all the rows, even for page 2. This fits SQLite, which reads a
  // negative LIMIT as no limit and a negative OFFSET as zero.
  EXPECT_EQ(ok_value("load_from_sqlite", {{"page", 2}, {"isdone", 2}, {"pagesize", -1}}).size(), 25u);

  EXPECT_EQ(ok_value("get_count_by_page", {{"isdone", 2}, {"pagesize", 10}}), json::parse(R"([{"pagenumber":3}])"));
  EXPECT_EQ(ok_value("get_count_by_page", {{"isdone", 0}, {"pagesize", 10}}), json::parse(R"([{"pagenumber":2}])"));
  // The expected counts fit (rows + size - 1) / size with truncating division: 34 / 10 = 3 and 29
  // / 10 = 2 above, and here (25 - 10 - 1) / -10 = 14 / -10 = -1.
  EXPECT_EQ(ok_value("get_count_by_page", {{"isdone", 2}, {"pagesize", -10}}),
            json::parse(R"([{"pagenumber":-1}])"));
  // SQLite gives NULL for a division by zero, and the command reports that NULL as a column type
  // error instead of a count.
  EXPECT_EQ(error_of("get_count_by_page", {{"isdone", 2}, {"pagesize", 0}}),
            "Invalid column type Null at index: 0, name: pagenumber");

  // Just 0 and 1 filter by state; the other values tried here, negative ones included, count every
  // row.
  for (int isdone : {2, -1, 7}) EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", isdone}}), json(25));
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 1}}), json(5));
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 0}}), json(20));
}

TEST(CatalogueCommands, IllTypedArgumentsRunNothing) {
  load_catalogue({row("a.jpg")});
  // rfind(prefix, 0) yields 0 only when the message starts with the prefix, so the parser's
  // wording after the colon is left unpinned.
  EXPECT_EQ(error_of("load_from_sqlite", json::parse(R"({"page":"1","isdone":2,"pagesize":10})")).rfind(
                "invalid args `page` for command `load_from_sqlite`: ", 0),
            0u);
  EXPECT_EQ(error_of("get_files_number_by_conditions", json::parse(R"({"isdone":"1"})"))
                .rfind("invalid args `isdone` for command `get_files_number_by_conditions`: ", 0),
            0u);
  EXPECT_EQ(error_of("select_single_update", json::parse(R"({"filepath":"/photos/a.jpg","isselected":1.5})"))
                .rfind("invalid args `isselected` for command `select_single_update`: ", 0),
            0u);
  EXPECT_EQ(error_of("select_all_update", json::parse(R"({"isselected":1})")),
            "invalid args `isdone` for command `select_all_update`: command select_all_update missing required key "
            "isdone");
  // Neither rejected update may have touched the row, so nothing is selected.
  EXPECT_EQ(ok_value("get_selected_files_number"), json(0));
}

TEST(CatalogueCommands, SelectionCommands) {
  std::vector<NewFileRecord> records;
  for (int i = 1; i <= 8; ++i) records.push_back(row("f" + std::to_string(i) + ".jpg", i <= 3));
  load_catalogue(records);
  // Selected out of order on purpose: the paths are expected back as f3, f5, f7, not in the order
  // of selection.
  for (const char* path : {"/photos/f7.jpg", "/photos/f3.jpg", "/photos/f5.jpg"}) {
    EXPECT_EQ(ok_value("select_single_update", {{"filepath", path}, {"isselected", 1}}), json(true));
  }
  // Paths match case-sensitively, so F1.jpg touches no row, yet the command still answers true.
  // True therefore does not mean that a row changed.
  EXPECT_EQ(ok_value("select_single_update", {{"filepath", "/photos/F1.jpg"}, {"isselected", 1}}), json(true));
  // The value 2 is stored as given, as the lookup below shows, but the row is not counted as
  // selected: the count stays at 3.
  EXPECT_EQ(ok_value("select_single_update", {{"filepath", "/photos/f8.jpg"}, {"isselected", 2}}), json(true));
  EXPECT_EQ(ok_value("get_selected_files_number"), json(3));
  EXPECT_EQ(ok_value("get_selected_file_paths"), json({"/photos/f3.jpg", "/photos/f5.jpg", "/photos/f7.jpg"}));
  EXPECT_EQ(ok_value("get_single_file_by_path", {{"filepath", "/photos/f8.jpg"}})["isselected"], 2);

  // The page's "select the filter's rows": clear all, then select the filter.
  EXPECT_EQ(ok_value("select_all_update", {{"isselected", 0}, {"isdone", 2}}), json(true));
  EXPECT_EQ(ok_value("select_all_update", {{"isselected", 1}, {"isdone", 1}}), json(true));
  EXPECT_EQ(ok_value("get_selected_file_paths"), json({"/photos/f1.jpg", "/photos/f2.jpg", "/photos/f3.jpg"}));
  // Selecting one filter leaves the rows outside it alone: the 5 undone rows join the 3 done ones
  // already selected, which makes 8.
  EXPECT_EQ(ok_value("select_all_update", {{"isselected", 1}, {"isdone", 0}}), json(true));
  EXPECT_EQ(ok_value("get_selected_files_number"), json(8));
  // An isdone value other than 0 or 1 covers all rows here as well, so this clears all 8.
  EXPECT_EQ(ok_value("select_all_update", {{"isselected", 0}, {"isdone", 5}}), json(true));
  EXPECT_EQ(ok_value("get_selected_files_number"), json(0));
}

TEST(CatalogueCommands, RowForDisplayAndForEditing) {
  auto a = row("a.jpg", 1);
  a.title = "Title";
  auto b = row("b.jpg");
  b.usercomment = R"({"termforgebox":"Vornak"})";
  load_catalogue({a, b});
  json shown = ok_value("get_single_file_by_path", {{"filepath", "/photos/a.jpg"}});
  json edited = ok_value("get_data_to_edit", {{"filepath", "/photos/a.jpg"}});
  EXPECT_EQ(shown["usercomment"], nullptr);
  EXPECT_EQ(edited["usercomment"], "{}");
  // The two answers may differ in usercomment alone, where editing turns a missing value into
  // "{}". Levelling that field lets the other 16 be compared at once.
  edited["usercomment"] = nullptr;
  EXPECT_EQ(shown, edited);
  EXPECT_EQ(shown.size(), 17u);
  EXPECT_EQ(ok_value("get_data_to_edit", {{"filepath", "/photos/b.jpg"}})["usercomment"], b.usercomment.value());
  // The lookup needs the exact path: a change of case, or a missing leading slash as in the next
  // check, finds no row and gives an empty object, not an error.
  EXPECT_EQ(ok_value("get_single_file_by_path", {{"filepath", "/photos/A.jpg"}}), json::object());
  EXPECT_EQ(ok_value("get_data_to_edit", {{"filepath", "photos/a.jpg"}}), json::object());
}

TEST(CatalogueCommands, ExportDataByMethodGroupWithItsDiagnosticLine) {
  auto normal = row("B.jpg", 1);
  normal.keywords = std::vector<std::string>{" sky ", "sea"};
  auto enhanced = row("a.jpg");
  auto getty = row("c.jpg", 1);
  getty.isgetty = 1;
  getty.title = "G";
  auto undone = row("d.jpg");
  load_catalogue({normal, enhanced, getty, undone});
  ASSERT_TRUE(call_command("load_from_sqlite", {{"page", 1}, {"isdone", 2}, {"pagesize", 1}}).ok());
  // a.jpg becomes a done enhanced-normal row after its write-back.
  run_on_workers([]() -> awaitable<void> {
    auto database = co_await DATABASE.lock();
    EXPECT_TRUE(update_file_fields(*database, "/photos/a.jpg", {{"isdone", 1}, {"method", 3}}).ok());
  }());

  // Capturing starts after the set-up commands, so out() must hold exactly the one line written by
  // the export.
  CapturedLog log;
  const json exported = ok_value("get_filedata_to_export", {{"method", 4}});
  EXPECT_EQ(log.out(), (std::vector<std::string>{
                           "[DEBUG get_done_file_data] SQL: SELECT * FROM files WHERE isdone = 1 AND method IN "
                           "(0, 3) ORDER BY LOWER(file) ASC, id ASC"}));
  ASSERT_EQ(exported.size(), 2u);
  // a.jpg comes first because the order ignores case; by bytes, "B" (66) would precede "a" (97).
  // Missing sizes are exported as 0 and missing keywords as a list with one empty string, while
  // title stays null.
  EXPECT_EQ(to_compact_text(exported[0]),
            R"({"description":null,"file":"a.jpg","filepath":"/photos/a.jpg","imageheight":0,"imagewidth":0,)"
            R"("keywords":[""],"method":3,"title":null,"usercomment":null})");
  // The stored " sky " comes out trimmed, and as a list rather than the joined string that
  // load_from_sqlite gives.
  EXPECT_EQ(exported[1]["keywords"], json({"sky", "sea"}));
  const json getty_rows = ok_value("get_filedata_to_export", {{"method", 1}});
  ASSERT_EQ(getty_rows.size(), 1u);
  EXPECT_EQ(getty_rows[0]["title"], "G");
  EXPECT_EQ(ok_value("get_filedata_to_export", {{"method", 2}}), json::array());
}

TEST(CatalogueCommands, DropTableEmptiesAndRestartsIds) {
  load_catalogue({row("a.jpg"), row("b.jpg")});
  EXPECT_EQ(ok_value("select_single_update", {{"filepath", "/photos/a.jpg"}, {"isselected", 1}}), json(true));
  EXPECT_EQ(ok_value("drop_table"), json(true));
  EXPECT_EQ(ok_value("get_files_number_by_conditions", {{"isdone", 2}}), json(0));
  EXPECT_EQ(ok_value("get_selected_files_number"), json(0));
  run_on_workers([]() -> awaitable<void> {
    auto database = co_await DATABASE.lock();
    auto id = insert_file(*database, row("c.jpg"));
    // An id of 1 shows that the numbering restarted; continuing after the two dropped rows would
    // give 3. A failed insert is turned into -1, so the missing id is never read.
    EXPECT_EQ(id.ok() ? *id : -1, 1);
  }());
}

TEST(CatalogueCommands, ConcurrentFirstUsersShareOneCatalogue) {
  // Many commands at once, the first of them creating DATABASE. Earlier tests
  // of this program may have created it already, so the calls run in a new
  // run of this program (a "threadsafe" death test re-executes it), where
  // nothing has touched the catalogue yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child process, where a gtest failure would not reach the parent, so
  // results travel by exit code: 0 for all correct, 1 for a wrong or missing answer, 3 for a
  // command that was not accepted.
  EXPECT_EXIT(
      {
        std::vector<std::shared_ptr<RecordingReply>> replies;
        for (int i = 0; i < 32; ++i) {
          auto reply = std::make_shared<RecordingReply>();
          // Even calls update and odd calls count, so the first is an update. All 32 are sent
          // before any reply is awaited, which lets them compete for the first use of DATABASE.
          if (!dispatch_command(i % 2 ? "get_files_number_by_conditions" : "select_all_update",
                                i % 2 ? json{{"isdone", 2}} : json{{"isselected", 1}, {"isdone", 2}}, reply)) {
            std::_Exit(3);
          }
          replies.push_back(reply);
        }
        int failed = 0;
        for (std::size_t i = 0; i < replies.size(); ++i) {
          try {
            // The one new catalogue is empty: every update succeeds, every count is 0.
            auto answer = replies[i]->wait(std::chrono::seconds(30));
            // The parity test must match the one used when dispatching, or replies would be
            // checked against the other command's answer.
            const json expected = i % 2 ? json(0) : json(true);
            if (!answer.ok() || *answer.value != expected) {
              std::fprintf(stderr, "call %zu answered %s\n", i,
                           answer.ok() ? answer.value->dump().c_str() : answer.error->c_str());
              ++failed;
            }
          } catch (const std::exception& e) {
            std::fprintf(stderr, "call %zu: %s\n", i, e.what());
            ++failed;
          }
        }
        std::fflush(nullptr);
        std::_Exit(failed == 0 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
