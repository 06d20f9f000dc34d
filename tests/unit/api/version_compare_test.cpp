/*
 * Checks which version texts count as newer than 1.0.9, malformed ones included.
 */
#include "services/version_compare.h"

#include <gtest/gtest.h>

TEST(IsNewerVersion, AgainstTheAppVersion) {
  struct Case {
    const char* latest;
    bool newer;
  };
  // Parts compare as numbers, so 10 is above 9. 4294967295 is the largest unsigned 32-bit value;
  // one more makes the text count as not newer.
  const Case cases[] = {
      {"1.0.9", false},    {"1.0.10", true},       {"1.1", true},   {"2.0.0", true},  {"1.0.8", false},
      {"0.9.9", false},    {"1.0.9.1", false},     {"1.0.09", false}, {"1.1a.0", false}, {"1.0.10-beta", false},
      {"1..2", true},      {"", false},            {"+1.+0.+10", true}, {"1.0.4294967295", true},
      {"1.0.4294967296", false}, {"1.0.++10", false}, {" 1.0.10", false}, {"1.0.10 ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_newer_version("1.0.9", c.latest), c.newer) << c.latest;
  }
}
