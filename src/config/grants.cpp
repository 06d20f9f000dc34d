/*
 * Builds the table of shell operations open to window "main" and checks calls against it.
 * check_grant looks at the refused set first, so a refusal beats a grant, and then needs one entry
 * whose origin equals the caller's and whose pattern matches the window label. A key without
 * entries is refused.
 */
#include "config/grants.h"

GrantTable main_window_grants() {
  GrantTable table;
  for (std::string_view key :
       {kEventListen, kEventUnlisten, kShellOpen, kDialogMessage, kDialogConfirm, kDialogOpen, kDialogSave}) {
    table.granted[std::string(key)].push_back(GrantEntry{"main", OriginKind::kLocal});
  }
  return table;
}

bool glob_matches(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point for the last '*'.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // Lets the last '*' take one more character and retries: "m*n" against "main" stretches it
      // over "a", then "ai", before "n" matches.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

Result<void> check_grant(const GrantTable& table, std::string_view key, const CallSite& site) {
  auto refusal = [&] {
    return fail(std::string(key) + " not allowed on window " + std::string(site.window_label));
  };
  if (table.refused.contains(key)) return refusal();
  auto found = table.granted.find(key);
  if (found == table.granted.end()) return refusal();
  for (const auto& entry : found->second) {
    if (entry.origin == site.origin && glob_matches(entry.window_pattern, site.window_label)) return {};
  }
  return refusal();
}
