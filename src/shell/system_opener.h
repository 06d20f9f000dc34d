// Opens links with the user's default handler (the browser for web
// addresses), after the opener's link rule.
#pragma once

#include <functional>
#include <string>

#include "core/platform.h"
#include "utils/result.h"

// REQUIRES: main thread and opener_accepts(url). Starts the default handler
// and calls `done` on the main thread with the outcome.
void launch_default_handler(const std::string& url, std::function<void(Result<void>)> done);

// The commands' opener: checks the rule, then launches from the main thread;
// failures are logged.
class SystemOpener : public Opener {
 public:
  void open_url(const std::string& url) override;
};
