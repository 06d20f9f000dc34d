/*
 * Checks who may call which operation. A grant table maps an operation's key to window patterns
 * with an origin, and check_grant answers for a key and a call site. The tests go from the pattern
 * matcher alone, through the main window's own table, to tables altered by hand to show refusal
 * and wildcards.
 */
#include "config/grants.h"

#include <gtest/gtest.h>

TEST(GlobMatches, StarsAndQuestionMarks) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // A star may take nothing, but a question mark takes exactly one character: in m?in against min
  // it uses up the i, and the pattern's own i then meets n and fails.
  const Case cases[] = {
      {"main", "main", true}, {"main", "Main", false}, {"main", "main2", false}, {"main", "mai", false},
      {"*", "", true},        {"*", "anything", true}, {"m*", "main", true},     {"*n", "main", true},
      {"m?in", "main", true}, {"m?in", "min", false},  {"*a*n", "main", true},   {"*x*", "main", false},
      {"", "", true},         {"", "main", false},     {"m**n", "main", true},   {"a*b*c", "abxbc", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(glob_matches(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

TEST(CheckGrant, MainWindowMayCallOnlyTheOperationsThePageUses) {
  const GrantTable table = main_window_grants();
  const CallSite main_local{"main", OriginKind::kLocal};
  struct Case {
    std::string_view key;
    CallSite site;
    bool allowed;
  };
  const Case cases[] = {
      {kEventListen, main_local, true},
      {kEventUnlisten, main_local, true},
      {kShellOpen, main_local, true},
      {kDialogMessage, main_local, true},
      {kDialogConfirm, main_local, true},
      {kDialogOpen, main_local, true},
      {kDialogSave, main_local, true},
      // Remote pages and other windows get nothing.
      {kEventListen, {"main", OriginKind::kRemote}, false},
      {kShellOpen, {"other", OriginKind::kLocal}, false},
      {kShellOpen, {"", OriginKind::kLocal}, false},
      // Operations that change the window, run programs or touch files are
      // not granted at all.
      {"window:set_title", main_local, false},
      {"window:close", main_local, false},
      {"shell:execute", main_local, false},
      {"shell:spawn", main_local, false},
      {"fs:read_file", main_local, false},
      {"store:get", main_local, false},
      {"event:emit", main_local, false},
      {"", main_local, false},
  };
  for (const auto& c : cases) {
    auto outcome = check_grant(table, c.key, c.site);
    EXPECT_EQ(outcome.ok(), c.allowed) << c.key << " from " << c.site.window_label;
  }
  // The refusal text names both the operation and the window's label.
  auto refused = check_grant(table, "window:set_title", main_local);
  EXPECT_EQ(refused.error(), "window:set_title not allowed on window main");
}

TEST(CheckGrant, TheRefusedTableWinsOverAGrant) {
  GrantTable table = main_window_grants();
  // The grant for this key stays in the table, so only the refused entry can cause the failure
  // below. The dialog call that follows shows that other keys are unaffected.
  table.refused.insert(std::string(kShellOpen));
  EXPECT_FALSE(check_grant(table, kShellOpen, {"main", OriginKind::kLocal}).ok());
  EXPECT_TRUE(check_grant(table, kDialogMessage, {"main", OriginKind::kLocal}).ok());
}

TEST(CheckGrant, AWildcardWindowPatternMatchesAnyLabel) {
  GrantTable table;
  // The star opens the entry to other labels, but its origin still has to match, so the same label
  // is refused when remote.
  table.granted["event:listen"].push_back({"*", OriginKind::kLocal});
  EXPECT_TRUE(check_grant(table, "event:listen", {"secondary", OriginKind::kLocal}).ok());
  EXPECT_FALSE(check_grant(table, "event:listen", {"secondary", OriginKind::kRemote}).ok());
}
