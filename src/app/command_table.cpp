/*
 * Ties each command name to the arguments it reads and the handler it starts. The number a lambda
 * passes to an accessor is the position of that argument in the same entry's list, so reordering a
 * list means renumbering its lambda. The accessor must also fit the type: i32 for kInt32, text for
 * kText and kPath, text_list for kPathList, value for kJson and values for kJsonList. A wrong type
 * makes std::get throw, and a position past the end makes at() throw, when the command is run and
 * not when it is built.
 */
#include "app/command_table.h"

#include "app/commands/account_commands.h"
#include "app/commands/version_commands.h"
#include "app/commands/folder_commands.h"
#include "app/commands/file_commands.h"
#include "app/commands/catalogue_commands.h"
#include "app/commands/keyword_commands.h"
#include "app/commands/batch_commands.h"

// Argument keys are matched exactly, including case: get_data_to_edit reads "filepath", while
// get_prompt_keywords reads "filePath". The order of a list also decides which error is reported:
// a get_normal_keywords call with neither filePath nor preinput names filePath, the first one
// read.
const std::vector<CommandSpec>& command_table() {
  // Built on the first call, which the language makes safe between threads, and never deleted, so
  // references to it stay valid while other static objects are destroyed at exit. The names and
  // keys are views of string literals and need no owner. Each lambda reads a position once, so the
  // unspecified order in which C++ evaluates call arguments does not matter, even though most
  // accessors move the value out.
  static const auto* table = new std::vector<CommandSpec>{
      {"login", {{"credentials", ArgType::kJson}}, [](CommandArgs& a) { return login(a.value(0)); }},
      {"logout", {}, [](CommandArgs&) { return logout(); }},
      {"authenticate", {{"credentials", ArgType::kJson}}, [](CommandArgs& a) { return authenticate(a.value(0)); }},
      {"check_login", {}, [](CommandArgs&) { return check_login(); }},
      {"get_balance", {}, [](CommandArgs&) { return get_balance(); }},
      {"get_user", {}, [](CommandArgs&) { return get_user(); }},
      {"check_overdue", {}, [](CommandArgs&) { return check_overdue(); }},
      {"client_version", {}, [](CommandArgs&) { return client_version(); }},
      {"get_app_version", {}, [](CommandArgs&) { return get_app_version(); }},
      {"open_folder", {}, [](CommandArgs&) { return open_folder(); }},
      {"reload_folder", {{"folderPath", ArgType::kPath}}, [](CommandArgs& a) { return reload_folder(a.text(0)); }},
      {"get_iptc", {{"filePaths", ArgType::kPathList}}, [](CommandArgs& a) { return get_iptc(a.text_list(0)); }},
      {"save_csv", {{"dataToSave", ArgType::kJsonList}, {"stockname", ArgType::kText}}, [](CommandArgs& a) { return save_csv(a.values(0), a.text(1)); }},
      {"delete_temp_file", {{"singleOrAll", ArgType::kInt32}, {"filePath", ArgType::kPath}}, [](CommandArgs& a) { return delete_temp_file(a.i32(0), a.text(1)); }},
      {"remove_metadata", {{"filePath", ArgType::kPath}, {"json", ArgType::kText}}, [](CommandArgs& a) { return remove_metadata(a.text(0), a.text(1)); }},
      {"save_single_image", {{"method", ArgType::kInt32}, {"filePath", ArgType::kPath}, {"jsonData", ArgType::kJson}}, [](CommandArgs& a) { return save_single_image(a.i32(0), a.text(1), a.value(2)); }},
      {"rename_sha", {}, [](CommandArgs&) { return rename_sha(); }},
      {"load_from_sqlite", {{"page", ArgType::kInt32}, {"isdone", ArgType::kInt32}, {"pagesize", ArgType::kInt32}}, [](CommandArgs& a) { return load_from_sqlite(a.i32(0), a.i32(1), a.i32(2)); }},
      {"get_count_by_page", {{"isdone", ArgType::kInt32}, {"pagesize", ArgType::kInt32}}, [](CommandArgs& a) { return get_count_by_page(a.i32(0), a.i32(1)); }},
      {"get_files_number_by_conditions", {{"isdone", ArgType::kInt32}}, [](CommandArgs& a) { return get_files_number_by_conditions(a.i32(0)); }},
      {"select_single_update", {{"filepath", ArgType::kPath}, {"isselected", ArgType::kInt32}}, [](CommandArgs& a) { return select_single_update(a.text(0), a.i32(1)); }},
      {"select_all_update", {{"isselected", ArgType::kInt32}, {"isdone", ArgType::kInt32}}, [](CommandArgs& a) { return select_all_update(a.i32(0), a.i32(1)); }},
      {"get_selected_files_number", {}, [](CommandArgs&) { return get_selected_files_number(); }},
      {"get_selected_file_paths", {}, [](CommandArgs&) { return get_selected_file_paths(); }},
      {"get_single_file_by_path", {{"filepath", ArgType::kPath}}, [](CommandArgs& a) { return get_single_file_by_path(a.text(0)); }},
      {"get_data_to_edit", {{"filepath", ArgType::kPath}}, [](CommandArgs& a) { return get_data_to_edit(a.text(0)); }},
      {"get_filedata_to_export", {{"method", ArgType::kInt32}}, [](CommandArgs& a) { return get_filedata_to_export(a.i32(0)); }},
      {"drop_table", {}, [](CommandArgs&) { return drop_table(); }},
      {"get_normal_keywords", {{"filePath", ArgType::kPath}, {"enorcn", ArgType::kInt32}, {"preinput", ArgType::kText}}, [](CommandArgs& a) { return get_normal_keywords(a.text(0), a.i32(1), a.text(2)); }},
      {"get_normal_enhanced_keywords", {{"filePath", ArgType::kPath}, {"enorcn", ArgType::kInt32}, {"preinput", ArgType::kText}}, [](CommandArgs& a) { return get_normal_enhanced_keywords(a.text(0), a.i32(1), a.text(2)); }},
      {"get_getty_keywords", {{"filePath", ArgType::kPath}, {"preinput", ArgType::kText}}, [](CommandArgs& a) { return get_getty_keywords(a.text(0), a.text(1)); }},
      {"get_getty_enhanced_keywords", {{"filePath", ArgType::kPath}, {"preinput", ArgType::kText}}, [](CommandArgs& a) { return get_getty_enhanced_keywords(a.text(0), a.text(1)); }},
      {"get_prompt_keywords", {{"filePath", ArgType::kPath}}, [](CommandArgs& a) { return get_prompt_keywords(a.text(0)); }},
      {"batch_process_keywords", {{"filePaths", ArgType::kPathList}, {"method", ArgType::kInt32}, {"enorcn", ArgType::kInt32}, {"preinput", ArgType::kText}}, [](CommandArgs& a) { return batch_process_keywords(a.text_list(0).to_strings(), a.i32(1), a.i32(2), a.text(3)); }},
  };
  // The same table is returned on every call, so a caller may keep a reference or a pointer to an
  // entry.
  return *table;
}
