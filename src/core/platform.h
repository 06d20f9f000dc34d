// What the commands and services need of the desktop: events to the page,
// the folder and save dialogs, and the system opener. The shell provides the
// real ones; tests and the page test host provide fakes. Set once before
// commands run.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/json.h"

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends a named event to the page. Callable from any thread; events reach
  // the page in the order of the calls.
  virtual void emit(std::string_view event, const json& payload) = 0;
};

struct SaveFileRequest {
  std::string title;
  std::string default_name;
  std::string filter_name;
  std::vector<std::string> filter_extensions;  // without dots, e.g. "csv"
};

class DialogService {
 public:
  virtual ~DialogService() = default;
  // Both block the calling worker until the dialog closes; nullopt means the
  // user cancelled. Paths come back as valid UTF-8 (U+FFFD where needed).
  virtual std::optional<std::string> pick_folder(const std::string& title) = 0;
  virtual std::optional<std::string> save_file(const SaveFileRequest& request) = 0;
};

class Opener {
 public:
  virtual ~Opener() = default;
  // Opens a URL with the system's default handler.
  virtual void open_url(const std::string& url) = 0;
};

struct Platform {
  EventSink* events = nullptr;
  DialogService* dialogs = nullptr;
  Opener* opener = nullptr;
};

// REQUIRES: set before any command runs; the objects outlive the process.
void set_platform(Platform platform);

// The services, or harmless defaults (events dropped, dialogs cancelled,
// nothing opened) where none was set.
EventSink& platform_events();
DialogService& platform_dialogs();
Opener& platform_opener();
