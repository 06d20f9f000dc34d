// The script the shell puts into the page at document start (top frame of
// the app origin only): window.__SHELL__ with core, event, shell and dialog,
// the replacements of alert and confirm, and the link handler that opens
// target="_blank" web, mail and phone links in the default browser.
#pragma once

#include <string>
#include <string_view>

// Name of the script message handler the page posts its calls to.
inline constexpr const char* kBridgeHandlerName = "termforgebox";

// Name of the page function the shell calls with each batch of replies and
// events (one JSON text, an array of messages).
inline constexpr const char* kBridgeReceiverName = "__SHELL_RECEIVE__";

// REQUIRES: run_key is lower-case hexadecimal (see make_run_key).
std::string bridge_script(std::string_view run_key);
