// Native dialogs: the file chooser (folder pick, open, save), message boxes
// and yes/no questions, and the DialogService the commands use. Everything
// that touches GTK runs on the main thread.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/platform.h"

struct FileChooserRequest {
  bool directory = false;  // pick a folder instead of files
  bool save = false;       // a save dialog (asks before replacing a file)
  bool multiple = false;
  std::string title;
  std::string default_path;  // folder to start in, or a file path for save
  std::string default_name;  // suggested file name for save
  std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, extensions without dots
};

// The chosen paths as valid UTF-8 (U+FFFD for bytes that are not); empty
// when the user cancelled.
using FileChooserDone = std::function<void(std::vector<std::string> paths)>;

// REQUIRES: main thread. Returns at once; `done` runs on the main thread
// when the dialog closes. `parent` may be null.
void show_file_chooser(GtkWindow* parent, const FileChooserRequest& request, FileChooserDone done);

enum class MessageKind { kInfo, kWarning, kError };
// "info" (or anything unknown), "warning", "error".
MessageKind message_kind_from_text(const std::string& text);

// REQUIRES: main thread. A message box with OK, or with `ask` OK and Cancel;
// `done` gets true for OK. Returns at once.
void show_message_box(GtkWindow* parent, const std::string& text, const std::string& title, MessageKind kind,
                      bool ask, std::function<void(bool ok)> done);

// The bytes of a file name as valid UTF-8, each invalid sequence replaced by
// U+FFFD.
std::string file_name_to_utf8(const char* name);

// The commands' dialogs: each call blocks its worker thread while the
// dialog runs on the main thread.
class GtkDialogService : public DialogService {
 public:
  // `parent` is asked on the main thread for the window to attach to.
  explicit GtkDialogService(std::function<GtkWindow*()> parent) : parent_(std::move(parent)) {}

  // REQUIRES: not on the main thread (it would wait for itself).
  std::optional<std::string> pick_folder(const std::string& title) override;
  std::optional<std::string> save_file(const SaveFileRequest& request) override;

 private:
  std::optional<std::string> run_and_wait(FileChooserRequest request);
  std::function<GtkWindow*()> parent_;
};
