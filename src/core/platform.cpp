#include "core/platform.h"

namespace {

class DroppedEvents : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

class CancelledDialogs : public DialogService {
 public:
  std::optional<std::string> pick_folder(const std::string&) override { return std::nullopt; }
  std::optional<std::string> save_file(const SaveFileRequest&) override { return std::nullopt; }
};

class NoOpener : public Opener {
 public:
  void open_url(const std::string&) override {}
};

Platform& current() {
  static Platform platform;
  return platform;
}

}  // namespace

void set_platform(Platform platform) { current() = platform; }

EventSink& platform_events() {
  static DroppedEvents fallback;
  return current().events ? *current().events : fallback;
}

DialogService& platform_dialogs() {
  static CancelledDialogs fallback;
  return current().dialogs ? *current().dialogs : fallback;
}

Opener& platform_opener() {
  static NoOpener fallback;
  return current().opener ? *current().opener : fallback;
}
