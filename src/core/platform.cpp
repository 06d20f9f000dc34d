#include "core/platform.h"

#include "runtime/log_secrets.h"

namespace {

class DroppedEvents : public EventSink {
 public:
  void emit(std::string_view, const json&) override {}
};

// Events may carry texts a server sent back: the secrets in use are hidden
// from them, as from replies. A payload without one is passed on uncopied.
class EventsWithoutSecrets : public EventSink {
 public:
  explicit EventsWithoutSecrets(EventSink& inner) : inner_(inner) {}
  void emit(std::string_view event, const json& payload) override {
    if (!reply_holds_secrets(payload)) return inner_.emit(event, payload);
    json copy = payload;
    hide_reply_secrets_in_place(copy);
    inner_.emit(event, copy);
  }

 private:
  EventSink& inner_;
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

EventsWithoutSecrets*& hiding_events() {
  static EventsWithoutSecrets* events = nullptr;
  return events;
}

}  // namespace

void set_platform(Platform platform) {
  current() = platform;
  // An earlier wrapper is left in place on purpose: a caller may still hold it.
  hiding_events() = platform.events ? new EventsWithoutSecrets(*platform.events) : nullptr;
}

EventSink& platform_events() {
  static DroppedEvents fallback;
  if (EventSink* events = hiding_events()) return *events;
  return fallback;
}

DialogService& platform_dialogs() {
  static CancelledDialogs fallback;
  return current().dialogs ? *current().dialogs : fallback;
}

Opener& platform_opener() {
  static NoOpener fallback;
  return current().opener ? *current().opener : fallback;
}
