// The grants of the page: which shell operations (events, links, dialogs) the
// page of a window may call, and the check every such call passes before it
// runs. The application's own commands are not operations here: they need no
// grant.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "utils/result.h"

// Where the calling page was served from.
enum class OriginKind {
  kLocal,   // the application's own protocol (app://localhost)
  kRemote,  // anything else
};

struct GrantEntry {
  std::string window_pattern;  // glob over the window label ('*' and '?')
  OriginKind origin = OriginKind::kLocal;
};

// Operation keys are "<group>:<operation>", e.g. "dialog:message".
struct GrantTable {
  std::map<std::string, std::vector<GrantEntry>, std::less<>> granted;
  std::set<std::string, std::less<>> refused;
};

// The one caller of an operation, as the shell sees it.
struct CallSite {
  std::string_view window_label;
  OriginKind origin = OriginKind::kRemote;
};

// The operation keys the shell implements for the page.
inline constexpr std::string_view kEventListen = "event:listen";
inline constexpr std::string_view kEventUnlisten = "event:unlisten";
inline constexpr std::string_view kShellOpen = "shell:open";
inline constexpr std::string_view kDialogMessage = "dialog:message";
inline constexpr std::string_view kDialogConfirm = "dialog:confirm";
inline constexpr std::string_view kDialogOpen = "dialog:open";
inline constexpr std::string_view kDialogSave = "dialog:save";

// The table of window "main": exactly the operations above, each for window
// "main" and pages of the local origin. Nothing is refused explicitly.
GrantTable main_window_grants();

// True when `pattern` matches all of `text`; '*' matches any run of
// characters, '?' any one character.
bool glob_matches(std::string_view pattern, std::string_view text);

// Succeeds when `key` is not refused and some entry for it matches the call
// site's window label and origin; otherwise fails with
// "<key> not allowed on window <label>".
Result<void> check_grant(const GrantTable& table, std::string_view key, const CallSite& site);
