/*
 * Checks start-up decisions and settings: which arguments keep the console, which targets the
 * opener takes, which version strings parse, and what the application context holds. The first
 * three tests run strings through one function each. The last builds a context once and compares
 * its identity, window and policy with literal values, apart from the site's domain, which comes
 * from the build settings. No test depends on another.
 */
#include "config/app_config.h"

#include <gtest/gtest.h>

#include "config/build_settings.h"

TEST(KeepsConsole, OnlyAnExactDevArgumentAnywhereKeepsIt) {
  struct Case {
    std::vector<std::string> arguments;
    bool keeps;
  };
  // The case with an embedded NUL gives its length, 7, explicitly. Built from the bare literal,
  // the string would end at the NUL and become --dev, which is accepted.
  const Case cases[] = {
      {{"/usr/bin/termforgebox"}, false},
      {{"/usr/bin/termforgebox", "--dev"}, true},
      {{"/usr/bin/termforgebox", "a", "b", "--dev"}, true},
      {{"--dev"}, true},  // the program's own path counts as an argument
      {{"/usr/bin/termforgebox", "--DEV"}, false},
      {{"/usr/bin/termforgebox", "--Dev"}, false},
      {{"/usr/bin/termforgebox", "-dev"}, false},
      {{"/usr/bin/termforgebox", "---dev"}, false},
      {{"/usr/bin/termforgebox", "--dev=1"}, false},
      {{"/usr/bin/termforgebox", "--dev "}, false},
      {{"/usr/bin/termforgebox", " --dev"}, false},
      {{"/usr/bin/termforgebox", std::string("--dev\0x", 7)}, false},
      {{"/usr/bin/termforgebox", "dev"}, false},
      {{"/usr/bin/termforgebox", "\xff--dev"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The brackets make stray spaces and empty arguments visible in a failure.
    for (const auto& a : c.arguments) shown += "[" + a + "]";
    EXPECT_EQ(keeps_console(c.arguments), c.keeps) << shown;
  }
}

TEST(OpenerAccepts, WebMailAndPhoneTargetsWithAWordCharacterAndMore) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"https://vornak.com/help", true},
      {"http://example.org", true},
      {"https://a1", true},
      {"https://_x", true},
      {"mailto:someone@example.com", true},
      {"tel:+123", false},  // '+' is not a word character
      {"tel:0123456", true},
      {"https://a", false},  // word character but nothing after it
      {"https://", false},
      {"https://-a.com", false},
      {"https:///etc/passwd", false},
      {"https://a\nb", false},
      {"HTTPS://vornak.com", false},  // case-sensitive
      {"ftp://example.org", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"/usr/bin/xterm", false},
      {" https://vornak.com", false},
      {"", false},
      {"mailto:", false},
      {"https:vornak.com", false},
  };
  for (const auto& c : cases) EXPECT_EQ(opener_accepts(c.url), c.accepted) << c.url;
}

TEST(ParseSemanticVersion, AcceptsPlainTriplesOnly) {
  // The extra parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(parse_semantic_version("1.0.9").value(), (SemanticVersion{1, 0, 9}));
  EXPECT_EQ(parse_semantic_version("10.20.300").value(), (SemanticVersion{10, 20, 300}));
  for (const char* bad : {"", "1", "1.0", "1.0.9.1", "1.0.9-beta", "1.0.9+build", "01.0.9", "1..9", "a.b.c",
                          " 1.0.9", "1.0.9 ", "-1.0.9", "99999999999.0.0"}) {
    EXPECT_FALSE(parse_semantic_version(bad).ok()) << bad;
  }
}

TEST(BuildAppContext, HoldsTheIdentityTheOneWindowAndThePolicy) {
  AppContext context = build_app_context();
  EXPECT_EQ(context.identity.product_name, "Vornak Termforgebox");
  EXPECT_EQ(context.identity.version, "1.0.9");
  EXPECT_EQ(context.identity.semantic_version, (SemanticVersion{1, 0, 9}));
  EXPECT_EQ(context.identity.identifier, "com.vornak.termforgebox");
  EXPECT_EQ(context.identity.package_name, "vornak");

  const WindowConfig& window = context.window;
  EXPECT_EQ(window.label, "main");
  EXPECT_EQ(window.url, "app://localhost/index.html");
  EXPECT_EQ(window.title, "Vornak Termforgebox");
  EXPECT_EQ(window.width, 1650);
  EXPECT_EQ(window.height, 1000);
  // The minimum equals the opening size, so the window can be enlarged but not made smaller than
  // it starts.
  EXPECT_EQ(window.min_width, 1650);
  EXPECT_EQ(window.min_height, 1000);
  EXPECT_TRUE(window.centred);
  EXPECT_TRUE(window.resizable);
  EXPECT_TRUE(window.developer_tools);
  EXPECT_FALSE(window.zoom_hotkeys);

  // The domain appears twice in the policy because a *. source covers subdomains only, not the
  // bare domain.
  const std::string domain = build_settings::kSiteDomain;
  EXPECT_EQ(context.content_security_policy,
            "default-src 'self' 'unsafe-inline' 'unsafe-eval'; "
            "script-src 'self' 'unsafe-inline' 'unsafe-eval'; "
            "style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data: asset: blob: asset://localhost; "
            "connect-src 'self' https://" +
                domain + " https://*." + domain);
  EXPECT_EQ(context.content_security_policy, content_security_policy());
}
