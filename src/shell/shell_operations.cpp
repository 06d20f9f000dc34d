/*
 * Translates the JSON arguments of page calls into message boxes, file choosers and link launches,
 * and their results back into JSON. Each operation moves `done` into the callback it hands on, and
 * that callback gives the page its answer. The parent window is asked for through parent_ each
 * time a dialog is shown, not stored.
 */
#include "shell/shell_operations.h"

#include "shell/native_dialogs.h"
#include "shell/system_opener.h"

namespace {

// A missing member and one of another type both give empty text, so callers cannot tell them apart
// from "".
std::string text_member(const json& args, const char* key) {
  auto found = args.find(key);
  return found != args.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Only a JSON true counts; 1 or "true" gives false.
bool flag_member(const json& args, const char* key) {
  auto found = args.find(key);
  return found != args.end() && found->is_boolean() && found->get<bool>();
}

// {"title", "defaultPath", "filters": [{"name", "extensions": [...]}]} as the
// page's dialog options give them; malformed members are left out.
FileChooserRequest chooser_request(const json& args) {
  FileChooserRequest request;
  request.title = text_member(args, "title");
  request.default_path = text_member(args, "defaultPath");
  auto filters = args.find("filters");
  if (filters != args.end() && filters->is_array()) {
    for (const auto& filter : *filters) {
      if (!filter.is_object()) continue;
      std::vector<std::string> extensions;
      auto listed = filter.find("extensions");
      if (listed != filter.end() && listed->is_array()) {
        for (const auto& extension : *listed) {
          if (extension.is_string()) extensions.push_back(extension.get<std::string>());
        }
      }
      // {"name": "Images", "extensions": ["png", 5]} becomes ("Images", ["png"]). An object
      // without usable extensions still adds an entry, with an empty list.
      request.filters.emplace_back(text_member(filter, "name"), std::move(extensions));
    }
  }
  return request;
}

}  // namespace

void GtkPluginOperations::open_url(const std::string& url, OperationDone done) {
  launch_default_handler(url, [done = std::move(done)](Result<void> outcome) {
    // A launch has no value to report, so success is answered with null and a failure keeps its
    // text.
    done(outcome ? Result<json>(json(nullptr)) : Result<json>(fail(outcome.error())));
  });
}

void GtkPluginOperations::message(const json& args, OperationDone done) {
  show_message_box(parent_(), text_member(args, "message"), text_member(args, "title"),
                   message_kind_from_text(text_member(args, "kind")), false,
                   [done = std::move(done)](bool) { done(json(nullptr)); });
}

void GtkPluginOperations::confirm(const json& args, OperationDone done) {
  show_message_box(parent_(), text_member(args, "message"), text_member(args, "title"),
                   message_kind_from_text(text_member(args, "kind")), true,
                   [done = std::move(done)](bool ok) { done(json(ok)); });
}

void GtkPluginOperations::open_dialog(const json& args, OperationDone done) {
  FileChooserRequest request = chooser_request(args);
  request.directory = flag_member(args, "directory");
  request.multiple = flag_member(args, "multiple");
  // Copied out because the callback needs the flag after `request` may be gone.
  const bool multiple = request.multiple;
  show_file_chooser(parent_(), request, [done = std::move(done), multiple](std::vector<std::string> paths) {
    if (paths.empty()) return done(json(nullptr));
    // The shape follows the request, not the number chosen: one path picked with "multiple" set is
    // still a list of one, and without it a plain string.
    done(multiple ? json(paths) : json(paths.front()));
  });
}

void GtkPluginOperations::save_dialog(const json& args, OperationDone done) {
  FileChooserRequest request = chooser_request(args);
  request.save = true;
  show_file_chooser(parent_(), request, [done = std::move(done)](std::vector<std::string> paths) {
    done(paths.empty() ? json(nullptr) : json(paths.front()));
  });
}
