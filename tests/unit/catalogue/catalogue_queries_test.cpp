/*
 * Checks the file catalogue's queries against SQLite: what an insert derives and fills in, which
 * fields an update takes, how pages are ordered and counted, and how rows are selected, exported
 * and cleared. A test that needs a table begins with fresh_database, so ids can be compared as
 * exact numbers and no test depends on another. Rows mostly go in through row_named and
 * insert_or_die and are read back by their path under "/photos/", so the checks see what the table
 * holds. States that the typed calls do not produce, such as a width holding text, a dropped table
 * or a refusing trigger, are made with exec_sql.
 */
#include "services/catalogue_queries.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "catalogue_test_rows.h"

namespace {

// Keeps the order of the rows, so comparing the result checks the sorting as well as the content.
std::vector<std::string> names_of(const std::vector<FileRecord>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.file);
  return names;
}

// Reads the method back from the table after the insert, so a case covers the value bound to the
// column, NULL included, and not just what derive_method returns.
std::optional<int32_t> stored_method(Database& database, const NewFileRecord& record) {
  insert_or_die(database, record);
  auto row = get_file_by_path(database, record.filepath);
  EXPECT_TRUE(row.ok() && row->has_value());
  return (*row)->method;
}

// The derivation needs isdone to be 1. With iskeywords 1 the method becomes isgetty, if that is 0
// or 1; with iskeywords 0 it becomes 2 whatever isgetty holds. In the remaining combinations the
// caller's method is kept, absent or not.
TEST(InsertFile, DerivesMethodFromFlags) {
  using O = std::optional<int32_t>;
  struct Case {
    O isdone, iskeywords, isgetty, method;
    // An absent value here means that the column must hold NULL.
    O expected;
  };
  const std::vector<Case> cases = {
      {1, 1, 0, 3, 0},                        // enhanced normal comes back as normal
      {1, 1, 1, 4, 1},                        // enhanced getty comes back as getty
      {1, 0, std::nullopt, 4, 2},             // any done prompt-type row
      {1, 0, 7, std::nullopt, 2},             //
      {0, 1, 0, 3, 3},                        // not done: kept
      {0, 1, 0, std::nullopt, std::nullopt},  // not done, absent: NULL
      {std::nullopt, 0, 0, 1, 1},             // isdone absent
      {1, 5, 0, 3, 3},                        // iskeywords outside 0/1
      {1, std::nullopt, 0, 4, 4},             // iskeywords absent (not defaulted first)
      {1, 1, std::nullopt, 3, 3},             // isgetty absent
      {1, 1, 2, std::nullopt, std::nullopt},  // isgetty outside 0/1
  };
  // One database serves the whole table of cases, so each row needs a name of its own: a repeated
  // path would replace an earlier row.
  auto database = fresh_database();
  int n = 0;
  for (const auto& c : cases) {
    // n is raised here, before the checks, so a failure message counts cases from 1.
    auto record = row_named("f" + std::to_string(n++) + ".jpg");
    record.isdone = c.isdone;
    record.iskeywords = c.iskeywords;
    record.isgetty = c.isgetty;
    record.method = c.method;
    EXPECT_EQ(derive_method(record), c.expected) << "case " << n;
    EXPECT_EQ(stored_method(*database, record), c.expected) << "case " << n;
  }
}

// Absent flags get fixed defaults: iskeywords 1, the other four 0. Absent keywords become an empty
// text and not NULL, while size, type, texts and method stay NULL.
TEST(InsertFile, AppliesDefaultsAndStoresEmptyKeywordText) {
  auto database = fresh_database();
  const int64_t id = insert_or_die(*database, row_named("a.jpg"));
  EXPECT_EQ(id, 1);
  auto row = get_file_by_path(*database, "/photos/a.jpg");
  ASSERT_TRUE(row.ok() && row->has_value());
  const FileRecord& r = **row;
  EXPECT_EQ(r.keywords, std::optional<std::string>(""));
  EXPECT_EQ(r.iskeywords, 1);
  EXPECT_EQ(r.enorcn, 0);
  EXPECT_EQ(r.isgetty, 0);
  EXPECT_EQ(r.isdone, 0);
  EXPECT_EQ(r.isselected, 0);
  EXPECT_FALSE(r.imagewidth || r.imageheight || r.mimetype || r.title || r.usercomment || r.method);

  auto with_list = row_named("b.jpg");
  // The list is joined with commas and nothing is trimmed: "sky", " sea" and "" give "sky, sea,".
  // The space belongs to the second word, and the last comma stands before the empty third one.
  with_list.keywords = std::vector<std::string>{"sky", " sea", ""};
  with_list.imagewidth = 1920;
  insert_or_die(*database, with_list);
  auto b = get_file_by_path(*database, "/photos/b.jpg");
  EXPECT_EQ((*b)->keywords, std::optional<std::string>("sky, sea,"));
  EXPECT_EQ((*b)->imagewidth, 1920);
}

// An insert on a known path makes a new row in place of the old one and does not update it. Ids 1
// and 2 are taken, so the new row gets 3, and whatever the old row held beyond the new record is
// lost.
TEST(InsertFile, SamePathReplacesRowWithNewLargerId) {
  auto database = fresh_database();
  insert_or_die(*database, row_named("a.jpg"));
  insert_or_die(*database, row_named("b.jpg"));
  // Selected beforehand so that the loss shows: the replacing row is back at the default 0.
  ASSERT_TRUE(set_selected(*database, "/photos/a.jpg", 1).ok());
  auto again = row_named("a.jpg");
  again.title = "new";
  EXPECT_EQ(insert_or_die(*database, again), 3);
  auto row = get_file_by_path(*database, "/photos/a.jpg");
  EXPECT_EQ((*row)->id, 3);
  EXPECT_EQ((*row)->isselected, 0);
  EXPECT_EQ((*row)->title, std::optional<std::string>("new"));
  // The 2 asks for done and undone rows alike. Two rows remain after three inserts because one
  // replaced another.
  EXPECT_EQ(*count_files(*database, 2), 2);
}

// The error is SQLite's own text with nothing put before it. The same database must work again
// once the table is back, also when the insert statement was prepared against the table that was
// dropped.
TEST(InsertFile, MissingTableFailsWithEngineMessage) {
  for (const bool used_before : {false, true}) {  // the insert statement is kept after its first use
    SCOPED_TRACE(used_before);
    auto database = fresh_database();
    if (used_before) insert_or_die(*database, row_named("a.jpg"));
    exec_sql(*database, "DROP TABLE files");
    auto id = insert_file(*database, row_named("b.jpg"));
    ASSERT_FALSE(id.ok());
    EXPECT_EQ(id.error(), "no such table: files");
    ASSERT_TRUE(recreate_files_table(*database).ok());
    // Id 1 shows that numbering restarts with the new table, even in the round where a.jpg had
    // already used that id.
    EXPECT_EQ(insert_or_die(*database, row_named("c.jpg")), 1);
    EXPECT_EQ(*count_files(*database, 2), 1);
  }
}

// Several rows in one statement: the same values as one by one, ids in
// order, a later row of a path replacing an earlier one, and nothing kept
// when any row is refused.
TEST(InsertFiles, RowsGoInInOrderAndAllOrNothing) {
  auto database = fresh_database();
  std::vector<NewFileRecord> rows;
  // Index i gets id i + 1 in the empty table, which the id checks below rely on. The edits below
  // reach index 5, so kMaxRowsPerInsert has to be at least 6.
  for (int i = 0; i < static_cast<int>(kMaxRowsPerInsert); ++i)
    rows.push_back(row_named(std::to_string(i) + ".jpg"));
  rows[1].keywords = std::vector<std::string>{"sky", "sea"};
  rows[1].title = "one";
  rows[1].isdone = 1;  // method derived as by insert_file
  rows[1].iskeywords = 1;
  rows[1].isgetty = 0;
  rows[2].imagewidth = 640;
  rows[5] = row_named("3.jpg");  // replaces row 3
  rows[5].title = "three again";
  // The pointers lead into rows, so rows must not grow from here on: a reallocation would leave
  // them dangling.
  std::vector<const NewFileRecord*> pointers;
  for (const auto& row : rows) pointers.push_back(&row);
  ASSERT_TRUE(insert_files(*database, pointers).ok());
  // One less than the rows given, because the row at index 5 took the place of the one at index 3.
  EXPECT_EQ(*count_files(*database, 2), static_cast<int64_t>(kMaxRowsPerInsert) - 1);
  auto one = get_file_by_path(*database, "/photos/1.jpg");
  EXPECT_EQ((*one)->id, 2);
  EXPECT_EQ((*one)->keywords, std::optional<std::string>("sky,sea"));
  EXPECT_EQ((*one)->method, 0);
  EXPECT_EQ((*get_file_by_path(*database, "/photos/2.jpg"))->imagewidth, 640);
  auto three = get_file_by_path(*database, "/photos/3.jpg");
  // The id of index 5, not of index 3: the later row went in as a new one, just as with single
  // inserts.
  EXPECT_EQ((*three)->id, 6);
  EXPECT_EQ((*three)->title, std::optional<std::string>("three again"));
  // The replaced row's id is not handed out again: the next id follows the number of rows given,
  // not the number kept.
  EXPECT_EQ(insert_or_die(*database, row_named("after.jpg")), static_cast<int64_t>(kMaxRowsPerInsert) + 1);

  // RAISE(ABORT) undoes what the running statement has changed so far, so one refused row takes
  // the rows before it along.
  exec_sql(*database,
           "CREATE TRIGGER refuse BEFORE INSERT ON files WHEN NEW.title = 'no' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The refused row stands in the middle. x.jpg before it would remain if rows were kept one by
  // one, and 1.jpg after it would lose its title "one" if the insert went on past the refusal.
  std::vector<NewFileRecord> refused = {row_named("x.jpg"), row_named("y.jpg"), row_named("1.jpg")};
  refused[1].title = "no";
  const std::vector<const NewFileRecord*> refused_pointers = {&refused[0], &refused[1], &refused[2]};
  auto outcome = insert_files(*database, refused_pointers);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "refused");
  EXPECT_FALSE(get_file_by_path(*database, "/photos/x.jpg")->has_value());
  EXPECT_EQ((*get_file_by_path(*database, "/photos/1.jpg"))->title, std::optional<std::string>("one"));
  // One row over the limit fails the call as a whole. The rows share one path, so a single lookup
  // shows whether any of them was kept.
  const std::vector<NewFileRecord> too_many(kMaxRowsPerInsert + 1, row_named("z.jpg"));
  std::vector<const NewFileRecord*> too_many_pointers;
  for (const auto& row : too_many) too_many_pointers.push_back(&row);
  EXPECT_FALSE(insert_files(*database, too_many_pointers).ok());
  EXPECT_FALSE(get_file_by_path(*database, "/photos/z.jpg")->has_value());
}

// A key that is unknown, spelled in another case or of the wrong type is skipped without an error,
// and so is JSON that is not an object. The update still reports success, so the cases tell
// "skipped" from "applied" by the column's value.
TEST(UpdateFileFields, AcceptsOnlyTheTypedKeysItKnows) {
  struct Case {
    const char* fields;
    const char* column;
    // A skipped field shows the value from before the update: 0 for isdone, "old" for title, null
    // for usercomment.
    json expected;  // the column's value after the update
  };
  // Integers that fit 64 bits are cut to their low 32 bits: 4294967297 is 2^32 + 1 and gives 1,
  // -4294967295 is -2^32 + 1 and also gives 1, and 2^63 - 1 has its low bits all set and gives -1.
  // 2^63 no longer fits and is skipped. 1.0 is skipped too, as JSON parses it as a floating-point
  // number. Small values are not checked for meaning: -1 and 3 are stored as they come.
  const std::vector<Case> cases = {
      {R"({"isdone": 1})", "isdone", 1},
      {R"({"isdone": 1.0})", "isdone", 0},
      {R"({"isdone": true})", "isdone", 0},
      {R"({"isdone": "1"})", "isdone", 0},
      {R"({"isdone": null})", "isdone", 0},
      {R"({"isdone": 4294967297})", "isdone", 1},
      {R"({"isdone": -4294967295})", "isdone", 1},
      {R"({"isdone": 9223372036854775807})", "isdone", -1},
      {R"({"isdone": 9223372036854775808})", "isdone", 0},
      {R"({"method": -1})", "method", -1},
      {R"({"enorcn": 3})", "enorcn", 3},
      {R"({"title": 5})", "title", "old"},
      {R"({"title": ["x"]})", "title", "old"},
      {R"({"title": "T"})", "title", "T"},
      {R"({"Title": "T"})", "title", "old"},
      {R"({"usercomment": "x"})", "usercomment", nullptr},
      {R"({"UserComment": "{\"a\":1}"})", "usercomment", R"({"a":1})"},
      {R"({"keywords": "a,b"})", "keywords", "a,b"},
      {R"({})", "title", "old"},
      {R"([{"title": "T"}])", "title", "old"},
      {R"("title")", "title", "old"},
  };
  for (const auto& c : cases) {
    // A new database for each case, so that a skipped field cannot pass on a value left by the
    // case before.
    auto database = fresh_database();
    auto record = row_named("a.jpg");
    record.title = "old";
    insert_or_die(*database, record);
    auto updated = update_file_fields(*database, "/photos/a.jpg", json::parse(c.fields));
    ASSERT_TRUE(updated.ok()) << c.fields << ": " << updated.error();
    const json row = file_record_to_json(**get_file_by_path(*database, "/photos/a.jpg"));
    EXPECT_EQ(row[c.column], c.expected) << c.fields;
  }
}

TEST(UpdateFileFields, SetsSeveralFieldsAndIgnoresUnknownPaths) {
  auto database = fresh_database();
  insert_or_die(*database, row_named("a.jpg"));
  // The comment's key is "UserComment" although its column is usercomment; the other keys are
  // spelled like their columns.
  const json fields = json::parse(
      R"({"UserComment":"m","title":"t","description":"d","iskeywords":0,"isgetty":1,"isdone":1,"method":2})");
  ASSERT_TRUE(update_file_fields(*database, "/photos/a.jpg", fields).ok());
  auto row = **get_file_by_path(*database, "/photos/a.jpg");
  EXPECT_EQ(row.usercomment, std::optional<std::string>("m"));
  EXPECT_EQ(row.title, std::optional<std::string>("t"));
  EXPECT_EQ(row.description, std::optional<std::string>("d"));
  EXPECT_EQ(row.iskeywords, 0);
  EXPECT_EQ(row.isgetty, 1);
  EXPECT_EQ(row.isdone, 1);
  EXPECT_EQ(row.method, 2);
  // Paths match by case here as well. An update that finds no row succeeds, so success does not
  // prove that the path exists.
  EXPECT_TRUE(update_file_fields(*database, "/photos/A.jpg", json{{"title", "x"}}).ok());
  EXPECT_EQ((**get_file_by_path(*database, "/photos/a.jpg")).title, std::optional<std::string>("t"));
}

// A path that is not found is a successful result without a value, not an error, so callers have
// to check both levels.
TEST(GetFileByPath, MatchesExactBytesOnly) {
  auto database = fresh_database();
  insert_or_die(*database, row_named("a.jpg"));
  // Each differs from the stored path in one way: letter case, a doubled slash, a trailing space,
  // backslashes. None is normalized before the comparison.
  for (const char* other : {"/photos/A.jpg", "/photos//a.jpg", "/photos/a.jpg ", "\\photos\\a.jpg"}) {
    auto found = get_file_by_path(*database, other);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found->has_value()) << other;
  }
  EXPECT_TRUE(get_file_by_path(*database, "/photos/a.jpg")->has_value());
}

// "A.jpg" and "a.jpg" are equal once folded, so their ids decide, and "A.jpg" was inserted first.
// "Z.jpg" comes before "zz.jpg" because "." sorts before "z".
TEST(LoadFilesPage, OrdersByFoldedNameThenId) {
  auto database = fresh_database();
  for (const char* name : {"b.jpg", "A.jpg", "a.jpg", "\xC3\x84pfel.jpg", "zz.jpg", "_x.jpg", "Z.jpg"}) {
    insert_or_die(*database, row_named(name));
  }
  auto rows = load_files_page(*database, 1, 2, 100);
  ASSERT_TRUE(rows.ok());
  // Only ASCII letters fold: "_" (0x5F) sorts before the folded letters, and
  // "Ä" (0xC3 0x84) after every ASCII name.
  EXPECT_EQ(names_of(*rows), (std::vector<std::string>{"_x.jpg", "A.jpg", "a.jpg", "b.jpg", "Z.jpg", "zz.jpg",
                                                       "\xC3\x84pfel.jpg"}));
}

TEST(LoadFilesPage, PagesWithSqliteLimitRules) {
  auto database = fresh_database();
  for (int i = 0; i < 25; ++i) {
    // The padded number makes name order equal to insertion order, so a case can name the first
    // row of its page. Odd numbers are done: 12 done rows and 13 undone ones.
    auto record = row_named("img" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".jpg");
    record.isdone = i % 2;
    insert_or_die(*database, record);
  }
  struct Case {
    int32_t page, isdone, pagesize;
    size_t count;
    // Left empty where the page has no rows; it is not compared then.
    std::string first;
  };
  // An isdone other than 0 or 1 filters nothing. The second page of undone rows skips ten even
  // numbers and starts at img20 with three left. SQLite takes a negative limit as no limit and a
  // negative offset as 0: page 3 with size -10 gives the offset -20, and the 25 rows come back
  // from the start.
  const std::vector<Case> cases = {
      {1, 2, 10, 10, "img00.jpg"},
      {2, 2, 10, 10, "img10.jpg"},
      {3, 2, 10, 5, "img20.jpg"},
      {4, 2, 10, 0, ""},
      {0, 2, 10, 10, "img00.jpg"},
      {-3, 2, 10, 10, "img00.jpg"},
      {1, 0, 10, 10, "img00.jpg"},
      {2, 0, 10, 3, "img20.jpg"},
      {1, 1, 100, 12, "img01.jpg"},
      {1, 2, 0, 0, ""},
      {1, 2, -1, 25, "img00.jpg"},
      {3, 2, -10, 25, "img00.jpg"},
      {2, 2, -1, 25, "img00.jpg"},
      {1, 7, 5, 5, "img00.jpg"},
      {1, -1, 30, 25, "img00.jpg"},
      // (page - 1) * pagesize wraps to a negative offset, which counts as 0.
      {INT32_MIN, 2, 2, 2, "img00.jpg"},  // offset wraps to -2
      {INT32_MIN, 2, 1, 0, ""},           // offset wraps to INT32_MAX
      {INT32_MAX, 2, 2, 2, "img00.jpg"},  // offset wraps to -4
      {INT32_MAX, 2, 1, 0, ""},
  };
  for (const auto& c : cases) {
    auto rows = load_files_page(*database, c.page, c.isdone, c.pagesize);
    ASSERT_TRUE(rows.ok()) << rows.error();
    EXPECT_EQ(rows->size(), c.count) << c.page << "/" << c.isdone << "/" << c.pagesize;
    if (!rows->empty()) {
      EXPECT_EQ(rows->front().file, c.first) << c.page << "/" << c.pagesize;
    }
    for (const auto& row : *rows) {
      // With any other isdone both states may appear, so there is nothing to check.
      if (c.isdone == 0 || c.isdone == 1) {
        EXPECT_EQ(row.isdone, c.isdone);
      }
    }
  }
}

// a.jpg sorts first and can be read, yet it is not returned either: the caller gets the error in
// place of a shortened page.
TEST(LoadFilesPage, RowThatCannotBeReadFailsTheWholePage) {
  auto database = fresh_database();
  insert_or_die(*database, row_named("a.jpg"));
  insert_or_die(*database, row_named("b.jpg"));
  // 2^32 is a valid SQLite integer but does not fit the 32-bit field; it is refused, not cut as in
  // update_file_fields.
  exec_sql(*database, "UPDATE files SET imagewidth = 4294967296 WHERE file = 'b.jpg'");
  auto rows = load_files_page(*database, 1, 2, 10);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "Integer 4294967296 out of range at index 3");
  // SQLite keeps text that is not a number as text, whatever the column's declared type, so the
  // reader has to check the type of each value.
  exec_sql(*database, "UPDATE files SET imagewidth = 'wide' WHERE file = 'b.jpg'");
  rows = load_files_page(*database, 1, 2, 10);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "Invalid column type Text at index: 3, name: imagewidth");
  // The width returns to NULL, which it may hold, so that the NULL in isdone is the one fault
  // left. The index in these messages counts columns from 0.
  exec_sql(*database, "UPDATE files SET imagewidth = NULL, isdone = NULL WHERE file = 'b.jpg'");
  rows = load_files_page(*database, 1, 2, 10);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error(), "Invalid column type Null at index: 14, name: isdone");
}

// The expected values agree with (rows + pagesize - 1) / pagesize, cut toward zero. 25 rows by 10
// give 34 / 10 = 3, and by -10 they give 14 / -10 = -1. The sum must be made in more than 32 bits,
// or INT32_MAX would overflow it.
TEST(CountPages, FollowsTheSqliteFormula) {
  auto database = fresh_database();
  auto pages = count_pages(*database, 2, 10);
  ASSERT_TRUE(pages.ok());
  // The count comes as a list of one number, and an empty table has 0 pages, not 1.
  EXPECT_EQ(*pages, std::vector<int64_t>{0});
  for (int i = 0; i < 25; ++i) {
    auto record = row_named("f" + std::to_string(i) + ".jpg");
    record.isdone = i < 5 ? 1 : 0;
    insert_or_die(*database, record);
  }
  struct Case {
    int32_t isdone, pagesize;
    int64_t expected;
  };
  for (const auto& c : std::vector<Case>{{2, 10, 3},
                                         {2, 25, 1},
                                         {2, 5, 5},
                                         {2, -10, -1},
                                         {0, 10, 2},
                                         {1, 10, 1},
                                         {9, 1, 25},
                                         {2, INT32_MAX, 1},
                                         {2, INT32_MIN, 0}}) {
    auto result = count_pages(*database, c.isdone, c.pagesize);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, std::vector<int64_t>{c.expected}) << c.isdone << "/" << c.pagesize;
  }
  // Division by zero is NULL in SQLite, not an error. The call fails only when that NULL is read
  // as a number, which is why the message speaks of a column type.
  auto zero = count_pages(*database, 2, 0);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "Invalid column type Null at index: 0, name: pagenumber");
}

TEST(Selection, CountsAndListsOnlyRowsSelectedWithOne) {
  auto database = fresh_database();
  for (int i = 1; i <= 8; ++i) {
    auto record = row_named("f" + std::to_string(i) + ".jpg");
    // f1 to f4 are done and f5 to f8 are not; the bulk selections below depend on this split.
    record.isdone = i <= 4 ? 1 : 0;
    insert_or_die(*database, record);
  }
  EXPECT_EQ(*count_selected(*database), 0);
  EXPECT_TRUE(selected_paths(*database)->empty());
  // Selected out of order on purpose: the list below comes back as f3, f5, f7.
  for (const char* path : {"/photos/f7.jpg", "/photos/f3.jpg", "/photos/f5.jpg"}) {
    ASSERT_TRUE(set_selected(*database, path, 1).ok());
  }
  // The value 2 is stored without complaint, but the row counts as unselected: count and list look
  // for exactly 1.
  ASSERT_TRUE(set_selected(*database, "/photos/f8.jpg", 2).ok());
  ASSERT_TRUE(set_selected(*database, "/photos/none.jpg", 1).ok());
  EXPECT_EQ(*count_selected(*database), 3);
  EXPECT_EQ(*selected_paths(*database),
            (std::vector<std::string>{"/photos/f3.jpg", "/photos/f5.jpg", "/photos/f7.jpg"}));

  // Selecting the undescribed rows leaves the described ones as they were.
  ASSERT_TRUE(set_selected_all(*database, 1, 0).ok());
  // f8 has joined because the bulk call overwrote its 2 with 1. f3, a done row, is still there
  // from before.
  EXPECT_EQ(*selected_paths(*database),
            (std::vector<std::string>{"/photos/f3.jpg", "/photos/f5.jpg", "/photos/f6.jpg", "/photos/f7.jpg",
                                      "/photos/f8.jpg"}));
  // The value comes first, then the isdone to match. This clears the done rows, of which just f3
  // was selected, so five become four.
  ASSERT_TRUE(set_selected_all(*database, 0, 1).ok());
  EXPECT_EQ(*count_selected(*database), 4);
  // An isdone other than 0 or 1 reaches the rows of both states, as in the page query.
  ASSERT_TRUE(set_selected_all(*database, 0, 5).ok());
  EXPECT_EQ(*count_selected(*database), 0);
}

// Method 1 exports stored 1 and 4, method 2 exports stored 2, and the other arguments tried export
// stored 0 and 3. So 4 as an argument does not find rows stored with 4. Undone rows and those
// stored with NULL or 9 turn up in none of the groups tried.
TEST(Export, ChoosesTheMethodGroup) {
  auto database = fresh_database();
  // Done rows with every stored method, NULL and 9 included, plus undone rows.
  const std::vector<std::optional<int32_t>> methods = {0, 1, 2, 3, 4, std::nullopt, 9};
  int n = 0;
  for (const auto& method : methods) {
    for (int32_t isdone : {1, 0}) {
      // The method leads the name and has one digit, so ordering by name or by id gives the same
      // expected lists.
      auto record = row_named("m" + (method ? std::to_string(*method) : std::string("null")) + "_" +
                              std::to_string(isdone) + "_" + std::to_string(n++) + ".jpg");
      insert_or_die(*database, record);
      json fields = {{"isdone", isdone}};
      if (method) fields["method"] = *method;
      // The update stores the method as given and derives nothing. The done row with method 3 has
      // the default iskeywords 1 and isgetty 0, which an insert with these flags set would turn
      // into 0, and it still holds 3.
      ASSERT_TRUE(update_file_fields(*database, record.filepath, fields).ok());
    }
  }
  const auto group = [&](int32_t method) {
    std::vector<int32_t> found;
    auto records = load_export_records(*database, method);
    EXPECT_TRUE(records.ok());
    // The method may be absent in the record type; reading it directly relies on the groups
    // leaving out rows with NULL.
    for (const auto& record : *records) found.push_back(*record.method);
    return found;
  };
  EXPECT_EQ(group(0), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(group(4), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(group(-1), (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(group(1), (std::vector<int32_t>{1, 4}));
  EXPECT_EQ(group(2), (std::vector<int32_t>{2}));
}

TEST(Export, SplitsKeywordsAndKeepsNulls) {
  auto database = fresh_database();
  insert_or_die(*database, row_named("a.jpg"));
  // The UPDATE has no WHERE clause and must run before the inserts, so that it changes a.jpg
  // alone.
  exec_sql(
      *database,
      "UPDATE files SET isdone = 1, method = 0, keywords = ' a , b ,,', imagewidth = NULL;"
      "INSERT INTO files (file, filepath, isdone, method, keywords) VALUES ('b.jpg', '/b.jpg', 1, 3, NULL);"
      "INSERT INTO files (file, filepath, isdone, method, keywords, imagewidth, imageheight) "
      "VALUES ('c.jpg', '/c.jpg', 1, 0, '', 640, 480);");
  auto records = load_export_records(*database, 0);
  ASSERT_TRUE(records.ok()) << records.error();
  ASSERT_EQ(records->size(), 3u);
  // Splitting " a , b ,," at its three commas gives four pieces, trimmed to "a", "b", "" and "".
  // Sizes that are NULL are exported as 0, while NULL texts stay null.
  EXPECT_EQ(export_record_to_json((*records)[0]),
            json::parse(R"({"description":null,"file":"a.jpg","filepath":"/photos/a.jpg","imageheight":0,
              "imagewidth":0,"keywords":["a","b","",""],"method":0,"title":null,"usercomment":null})"));
  // NULL keywords stay null, but an empty text is one empty piece, so the two remain distinct in
  // the export.
  EXPECT_EQ(export_record_to_json((*records)[1])["keywords"], nullptr);
  EXPECT_EQ(export_record_to_json((*records)[2])["keywords"], json::array({""}));
  EXPECT_EQ(export_record_to_json((*records)[2])["imagewidth"], 640);
}

TEST(Export, TrimsUnicodeWhiteSpaceOnly) {
  struct Case {
    const char* text;
    std::vector<std::string> pieces;
  };
  // Some literals are cut in two because a hex escape takes in every hex digit that follows:
  // "\x83a" would be read as one escape. White space is removed at the ends of a piece, not inside
  // it, and n commas give n + 1 pieces, empty ones included.
  const std::vector<Case> cases = {
      {"sky,sea", {"sky", "sea"}},
      {"\t sky \n, \xC2\xA0sea\xE3\x80\x80", {"sky", "sea"}},  // tab, NBSP, ideographic space
      {"\xE2\x80\x83"
       "a\xE2\x80\xA8",
       {"a"}},  // em space, line separator
      {"\xE2\x80\x8B"
       "a",
       {"\xE2\x80\x8B"
        "a"}},  // zero-width space is not white space
      {"a b", {"a b"}},
      {",", {"", ""}},
      {"", {""}},
      {"\xFF a \xFF", {"\xFF a \xFF"}},  // invalid bytes stay
      {"\xE9\x9B\xAA ", {"\xE9\x9B\xAA"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_keyword_text(c.text), c.pieces) << c.text;
}

TEST(Schema, RecreateEmptiesAndRestartsIds) {
  auto database = fresh_database();
  database->with_connection([](sqlite3* connection) {
    EXPECT_TRUE(create_schema(connection).ok());  // again: no change
    return 0;
  });
  insert_or_die(*database, row_named("a.jpg"));
  insert_or_die(*database, row_named("b.jpg"));
  ASSERT_TRUE(recreate_files_table(*database).ok());
  EXPECT_EQ(*count_files(*database, 2), 0);
  // Id 1 again although 1 and 2 were used before: emptying the table also resets the numbering.
  EXPECT_EQ(insert_or_die(*database, row_named("c.jpg")), 1);

  // The rebuild must not rely on an existing table, so it is tried with the table gone.
  exec_sql(*database, "DROP TABLE files");
  ASSERT_TRUE(recreate_files_table(*database).ok());
  EXPECT_EQ(insert_or_die(*database, row_named("d.jpg")), 1);

  int indexes = 0;
  database->with_connection([&](sqlite3* connection) {
    // Dropping a table drops its indexes too, so the five found here were made anew by the
    // rebuild. Indexes that SQLite creates by itself have names starting with "sqlite_autoindex_"
    // and do not match the pattern.
    auto statement = Statement::prepare(
        connection, "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%'");
    EXPECT_TRUE(statement.ok() && *statement->step());
    indexes = static_cast<int>(*statement->read_int64(0));
    return 0;
  });
  EXPECT_EQ(indexes, 5);
}

TEST(Schema, RowOperationsFailWhileTheTableIsMissing) {
  auto database = fresh_database();
  exec_sql(*database, "DROP TABLE files");
  EXPECT_EQ(count_files(*database, 2).error(), "no such table: files");
  EXPECT_EQ(load_files_page(*database, 1, 2, 10).error(), "no such table: files");
  // An unknown path alone would let the update succeed, so the error here comes from the missing
  // table.
  EXPECT_EQ(update_file_fields(*database, "/a", json{{"title", "t"}}).error(), "no such table: files");
  EXPECT_EQ(load_export_records(*database, 0).error(), "no such table: files");
}

}  // namespace
