/*
 * Shows file choosers and message boxes without blocking the main loop, and lets a worker thread
 * wait for a chooser's result. Each show function puts the caller's callback into a heap object,
 * gives it to the "response" signal and returns; the signal's handler takes the object back,
 * closes the dialog and runs the callback. GtkDialogService queues such a show on the main loop
 * and blocks on a future that the callback fills, so the loop must keep running on another thread.
 */
#include "shell/native_dialogs.h"

#include <future>
#include <memory>

#include "runtime/log.h"

namespace {

// Holds the one reference that keeps the chooser alive: GTK does not own a native dialog as it
// owns a top-level window, so the response handler must release it.
struct ChooserState {
  GtkFileChooserNative* dialog;
  FileChooserDone done;
};

// Takes ownership of the state and frees it on return, so it may run only once per dialog.
void on_chooser_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChooserState> state(static_cast<ChooserState*>(data));
  std::vector<std::string> paths;
  // Any other response, such as cancelling or closing, leaves `paths` empty, which callers read as
  // cancelled.
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    for (GSList* item = names; item; item = item->next) {
      paths.push_back(file_name_to_utf8(static_cast<const char*>(item->data)));
    }
    // The list and its strings belong to the caller; the names were copied above, so both are
    // freed here.
    g_slist_free_full(names, g_free);
  }
  // Released only after the names were read from it, and before the callback, which may open
  // another dialog.
  g_object_unref(state->dialog);
  state->done(std::move(paths));
}

struct MessageState {
  std::function<void(bool)> done;
};

// Closing the box without a button gives false, even when OK is the only button.
void on_message_response(GtkDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<MessageState> state(static_cast<MessageState*>(data));
  gtk_widget_destroy(GTK_WIDGET(dialog));
  state->done(response == GTK_RESPONSE_OK);
}

// May be called from any thread. The work moves to the heap because it runs after this function
// has returned.
template <typename F>
void run_on_main_thread(F work) {
  auto* task = new F(std::move(work));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        std::unique_ptr<F> owned(static_cast<F*>(data));
        (*owned)();
        // Makes the source run once; a second run would use the work that `owned` has just freed.
        return G_SOURCE_REMOVE;
      },
      task, nullptr);
}

}  // namespace

// `name` must not be null. Once a byte has been replaced, the text no longer names the file on
// disk.
std::string file_name_to_utf8(const char* name) {
  gchar* valid = g_utf8_make_valid(name, -1);
  std::string text(valid);
  g_free(valid);
  return text;
}

void show_file_chooser(GtkWindow* parent, const FileChooserRequest& request, FileChooserDone done) {
  // `save` wins over `directory` when both are set.
  GtkFileChooserAction action = request.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                                : request.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                    : GTK_FILE_CHOOSER_ACTION_OPEN;
  const char* title = request.title.empty() ? nullptr : request.title.c_str();
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title, parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  if (request.save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (request.multiple && !request.save) gtk_file_chooser_set_select_multiple(chooser, TRUE);
  if (!request.default_path.empty()) {
    // A save path that is not an existing folder is split: "/tmp/out/a.csv" starts in "/tmp/out"
    // with "a.csv" suggested. An existing folder is only opened.
    if (request.save && !g_file_test(request.default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gchar* folder = g_path_get_dirname(request.default_path.c_str());
      gchar* base = g_path_get_basename(request.default_path.c_str());
      gtk_file_chooser_set_current_folder(chooser, folder);
      gtk_file_chooser_set_current_name(chooser, base);
      g_free(folder);
      g_free(base);
    } else {
      gtk_file_chooser_set_current_folder(chooser, request.default_path.c_str());
    }
  }
  // Comes after the path was split, so an explicit name replaces the one taken from the path.
  if (request.save && !request.default_name.empty()) {
    gtk_file_chooser_set_current_name(chooser, request.default_name.c_str());
  }
  for (const auto& [name, extensions] : request.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    for (const auto& extension : extensions) {
      gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
    }
    gtk_file_chooser_add_filter(chooser, filter);  // takes the floating reference
  }
  auto* state = new ChooserState{dialog, std::move(done)};
  g_signal_connect(dialog, "response", G_CALLBACK(on_chooser_response), state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

MessageKind message_kind_from_text(const std::string& text) {
  if (text == "warning") return MessageKind::kWarning;
  if (text == "error") return MessageKind::kError;
  return MessageKind::kInfo;
}

void show_message_box(GtkWindow* parent, const std::string& text, const std::string& title, MessageKind kind,
                      bool ask, std::function<void(bool ok)> done) {
  // `ask` changes the type only for kInfo; a warning or an error keeps its own type and still gets
  // OK and Cancel.
  GtkMessageType type = kind == MessageKind::kWarning ? GTK_MESSAGE_WARNING
                        : kind == MessageKind::kError ? GTK_MESSAGE_ERROR
                        : ask                         ? GTK_MESSAGE_QUESTION
                                                      : GTK_MESSAGE_INFO;
  // The text goes through "%s" because the parameter is a printf format: a percent sign in it
  // would otherwise be read as a directive.
  GtkWidget* dialog = gtk_message_dialog_new(
      parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
      ask ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  g_signal_connect(dialog, "response", G_CALLBACK(on_message_response), new MessageState{std::move(done)});
  gtk_widget_show(dialog);
}

std::optional<std::string> GtkDialogService::run_and_wait(FileChooserRequest request) {
  // Shared because std::function needs a callback that can be copied, and a promise can only be
  // moved.
  auto answer = std::make_shared<std::promise<std::optional<std::string>>>();
  auto future = answer->get_future();
  // Capturing `this` holds because the caller stays blocked in get() until the answer is set,
  // after parent_ was used.
  run_on_main_thread([this, request = std::move(request), answer] {
    show_file_chooser(parent_(), request, [answer](std::vector<std::string> paths) {
      answer->set_value(paths.empty() ? std::nullopt : std::optional<std::string>(paths.front()));
    });
  });
  return future.get();
}

std::optional<std::string> GtkDialogService::pick_folder(const std::string& title) {
  FileChooserRequest request;
  request.directory = true;
  request.title = title;
  return run_and_wait(std::move(request));
}

std::optional<std::string> GtkDialogService::save_file(const SaveFileRequest& save) {
  FileChooserRequest request;
  request.save = true;
  request.title = save.title;
  request.default_name = save.default_name;
  // A filter without patterns would match no file, so none is added when there are no extensions.
  if (!save.filter_extensions.empty()) request.filters.emplace_back(save.filter_name, save.filter_extensions);
  return run_and_wait(std::move(request));
}
