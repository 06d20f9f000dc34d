// The script the shell puts into the page at document start (top frame of
// the app origin only): window.__SHELL__ with core, event, shell and dialog,
// the replacements of alert and confirm, and the link handler that opens
// target="_blank" web, mail and phone links in the default browser.
#pragma once

#include <string>
#include <string_view>

// Name of the script message handler that takes the page's calls. It exists
// only in the script world below, where nothing but the relay script runs.
inline constexpr const char* kBridgeHandlerName = "termforgebox";

// The isolated script world of the relay. WebKit puts the relay only into the
// top frame of a document of the app origin, so every message the handler
// gets comes from the main frame of our own origin: a subframe, or a page of
// another origin, has no relay and no handler to post to.
inline constexpr const char* kBridgeWorldName = "termforgebox-bridge";

// The DOM event by which the page's script hands a call (a JSON text, the
// event's detail) to the relay, which posts it to the handler.
inline constexpr const char* kBridgeCallEventName = "termforgebox-call";

// Name of the page function the shell calls with each batch of replies and
// events (one JSON text, an array of messages).
inline constexpr const char* kBridgeReceiverName = "__SHELL_RECEIVE__";

// REQUIRES: run_key is lower-case hexadecimal (see make_run_key).
std::string bridge_script(std::string_view run_key);

// The relay, run in kBridgeWorldName at document start.
std::string bridge_relay_script();
