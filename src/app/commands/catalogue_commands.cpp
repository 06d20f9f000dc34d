/*
 * Answers catalogue requests by running one database operation per command and shaping its outcome
 * as JSON. Commands hand a lambda to a shared coroutine that holds the lock around it, then pass
 * the outcome to a reply builder or convert it in place. A failed operation travels out as the
 * command's error, while a lookup that finds no row still succeeds with an empty object. Arguments
 * go to the query functions unchanged, so no paging or filter value is checked here.
 */
#include "app/commands/catalogue_commands.h"

#include <utility>

#include "core/state_objects.h"
#include "services/catalogue_queries.h"
#include "services/sqlite_service.h"

// Each command: lock DATABASE, run its one operation, release, then build the
// reply from the values read (the lock is never held while JSON is built).

namespace {

// Runs `operation(Database&)` under DATABASE and gives its result.
template <typename Operation>
auto with_database(Operation operation) -> awaitable<decltype(operation(std::declval<Database&>()))> {
  // The guard is a local of this coroutine, so it outlives the call to the operation and is
  // released as the coroutine ends, before the awaiting command goes on. Lambdas may capture
  // command parameters by reference because that command stays suspended, its frame intact, until
  // then.
  auto database = co_await DATABASE.lock();
  co_return operation(*database);
}

// An empty row list gives [], so callers can tell "nothing matched" from a failed query, which
// comes back as an error.
CommandResult rows_to_json(Result<std::vector<FileRecord>> rows) {
  if (!rows) return std::move(rows).take_error();
  json reply = json::array();
  for (const auto& row : *rows) reply.push_back(file_record_to_json(row));
  return reply;
}

// The row object of one path, {} when no row has it.
CommandResult row_by_path_to_json(Result<std::optional<FileRecord>> found, bool usercomment_as_text) {
  // Two layers are tested in order: the outer Result says whether the query worked, the inner
  // optional whether a row exists. Swapping the tests would dereference a failed Result.
  if (!found) return std::move(found).take_error();
  if (!*found) return json::object();
  FileRecord& record = **found;
  // Fills in the two-character text "{}", not a JSON object, and only when the field is absent; a
  // stored comment passes through as it is. The change touches this copy of the record, not the
  // database row.
  if (usercomment_as_text && !record.usercomment) record.usercomment = "{}";
  return file_record_to_json(record);
}

// A Result<void> has no value to send, so success is reported as a plain true.
CommandResult true_or_error(Result<void> outcome) {
  if (!outcome) return std::move(outcome).take_error();
  return json(true);
}

}  // namespace

awaitable<CommandResult> load_from_sqlite(int32_t page, int32_t isdone, int32_t pagesize) {
  auto rows = co_await with_database(
      [&](Database& database) { return load_files_page(database, page, isdone, pagesize); });
  co_return rows_to_json(std::move(rows));
}

awaitable<CommandResult> get_count_by_page(int32_t isdone, int32_t pagesize) {
  auto pages =
      co_await with_database([&](Database& database) { return count_pages(database, isdone, pagesize); });
  if (!pages) co_return std::move(pages).take_error();
  json reply = json::array();
  // Each count gets its own object: counts of 3 and 5 become [{"pagenumber":3},{"pagenumber":5}].
  for (int64_t count : *pages) reply.push_back(json{{"pagenumber", count}});
  co_return reply;
}

awaitable<CommandResult> get_files_number_by_conditions(int32_t isdone) {
  auto count = co_await with_database([&](Database& database) { return count_files(database, isdone); });
  if (!count) co_return std::move(count).take_error();
  co_return json(*count);
}

awaitable<CommandResult> select_single_update(std::string filepath, int32_t isselected) {
  // The inner co_await finishes first, so DATABASE is already released when the outcome is turned
  // into a reply.
  co_return true_or_error(co_await with_database(
      [&](Database& database) { return set_selected(database, filepath, isselected); }));
}

awaitable<CommandResult> select_all_update(int32_t isselected, int32_t isdone) {
  co_return true_or_error(co_await with_database(
      [&](Database& database) { return set_selected_all(database, isselected, isdone); }));
}

awaitable<CommandResult> get_selected_files_number() {
  auto count = co_await with_database([](Database& database) { return count_selected(database); });
  if (!count) co_return std::move(count).take_error();
  co_return json(*count);
}

awaitable<CommandResult> get_selected_file_paths() {
  auto paths = co_await with_database([](Database& database) { return selected_paths(database); });
  if (!paths) co_return std::move(paths).take_error();
  co_return json(std::move(paths).value());
}

awaitable<CommandResult> get_single_file_by_path(std::string filepath) {
  auto found = co_await with_database([&](Database& database) { return get_file_by_path(database, filepath); });
  // Passing false leaves an absent usercomment to file_record_to_json.
  co_return row_by_path_to_json(std::move(found), false);
}

awaitable<CommandResult> get_data_to_edit(std::string filepath) {
  auto found = co_await with_database([&](Database& database) { return get_file_by_path(database, filepath); });
  // Passing true is the sole difference from get_single_file_by_path: an absent usercomment
  // arrives as the text "{}".
  co_return row_by_path_to_json(std::move(found), true);
}

awaitable<CommandResult> get_filedata_to_export(int32_t method) {
  auto records =
      co_await with_database([&](Database& database) { return load_export_records(database, method); });
  if (!records) co_return std::move(records).take_error();
  json reply = json::array();
  for (const auto& record : *records) reply.push_back(export_record_to_json(record));
  co_return reply;
}

awaitable<CommandResult> drop_table() {
  // Success replies true, like the selection updates.
  co_return true_or_error(co_await with_database([](Database& database) { return recreate_files_table(database); }));
}
