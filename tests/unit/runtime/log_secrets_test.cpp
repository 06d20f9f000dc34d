// Hiding the secrets in use from texts: every form a server can repeat a
// secret in, computed here independently of the product code.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_test.h"
#include "echo_encodings.h"
#include "runtime/log.h"
#include "runtime/log_secrets.h"

namespace {

// Blank, slash, plus, quote, backslash and a two-byte letter: every escape
// form differs from the plain text.
const std::string kSecret = "tok/en+ \"q\\\xC3\xA9-8e2f";

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

struct Form {
  const char* name;
  std::string text;     // what the server wrote
  std::string telltale;  // a piece of it that must not survive
};

std::vector<Form> echo_forms() {
  const std::string escaped = json(kSecret).dump();  // with its quotes
  const std::string inner = escaped.substr(1, escaped.size() - 2);
  const std::string ascii = json(kSecret).dump(-1, ' ', true);
  const std::string bearer = base64_of("Bearer " + kSecret, false);  // the secret 7 bytes in
  const std::string basic = base64_of("me:" + kSecret, true);        // 3 bytes in, URL alphabet
  const std::string two_in = base64_of("ab" + kSecret, false);
  return {
      {"plain", kSecret, kSecret},
      {"JSON-escaped", inner, inner},
      {"JSON-escaped, ASCII only", ascii.substr(1, ascii.size() - 2), "-8e2f"},
      {"JSON-escaped slash", replace_all(inner, "/", "\\/"), "-8e2f"},
      {"JSON \\u for every byte", "\\u0074\\u006F\\u006b/en+ \\\"q\\\\\\u00e9-8e2f", "-8e2f"},
      {"percent, upper case", percent_encoded(kSecret, false, false), "-8e2f"},
      {"percent, lower case, plus", percent_encoded(kSecret, true, true), "-8e2f"},
      {"percent mixed with plain", "tok%2Fen%2B%20\"q\\%C3%A9-8e2f", "-8e2f"},
      {"base64", base64_of(kSecret, false), base64_of(kSecret, false).substr(0, 12)},
      {"base64 URL alphabet", base64_of(kSecret, true), base64_of(kSecret, true).substr(0, 12)},
      {"base64, 1 byte in", bearer, bearer.substr(12, 12)},
      {"base64, 2 bytes in", two_in, two_in.substr(4, 12)},
      {"base64 URL, 3 bytes in", basic, basic.substr(4, 12)},
  };
}

TEST(HideSecrets, EveryEchoFormIsHiddenAndTheRestKept) {
  SecretHold hold(kSecret);
  for (const auto& form : echo_forms()) {
    SCOPED_TRACE(form.name);
    const std::string text = "Bad token: [" + form.text + "] (sent)";
    EXPECT_TRUE(holds_secrets(text));  // the scan that decides whether a line is copied
    const std::string hidden = hide_secrets(text);
    EXPECT_EQ(hidden.find(form.telltale), std::string::npos) << hidden;
    EXPECT_NE(hidden.find(kHiddenText), std::string::npos) << hidden;
    EXPECT_TRUE(hidden.starts_with("Bad token: [")) << hidden;
    EXPECT_TRUE(hidden.ends_with("] (sent)")) << hidden;
  }
  // Twice in one text, and as a member name and a value deep in a reply.
  EXPECT_EQ(hide_secrets(kSecret + "|" + kSecret), "<hidden>|<hidden>");
  EXPECT_FALSE(holds_secrets("Bad token: [tok/en+ \"q] (sent)"));
  // The scans agree with the hiding on a value deep in a reply and on a
  // member name alone.
  EXPECT_TRUE(reply_holds_secrets(json{{"list", {{{"k", "x " + kSecret}}}}}));
  EXPECT_TRUE(reply_holds_secrets(json{{kSecret, 1}}));
  json reply = {{"list", {{{"k", "x " + kSecret}}}}, {kSecret, 1}, {"n", 5}};
  EXPECT_TRUE(hide_reply_secrets_in_place(reply));
  EXPECT_FALSE(reply_holds_secrets(reply));
  EXPECT_EQ(reply, json({{"list", {{{"k", "x <hidden>"}}}}, {"<hidden>", 1}, {"n", 5}}));
  json clean = {{"a", "nothing here"}};
  EXPECT_FALSE(reply_holds_secrets(clean));
  EXPECT_FALSE(hide_reply_secrets_in_place(clean));
}

// A hold hides only while it lives; a tracked value follows its changes;
// every line logged goes through the hiding.
TEST(HideSecrets, LifetimesAndTheLog) {
  const std::string old_token = "old-token-4b1c9";
  const std::string new_token = "new-token-77aa0";
  {
    SecretHold hold(old_token);
    EXPECT_EQ(hide_secrets(old_token), "<hidden>");
  }
  EXPECT_EQ(hide_secrets(old_token), old_token);
  EXPECT_FALSE(secrets_registered());

  TrackedSecret held;
  held = old_token;
  TrackedSecret copy = held;
  held = new_token;
  EXPECT_EQ(hide_secrets(old_token + new_token), "<hidden><hidden>");  // the copy still holds the old one
  copy.reset();
  EXPECT_EQ(hide_secrets(old_token + new_token), old_token + "<hidden>");
  TrackedSecret moved = std::move(held);
  EXPECT_EQ(hide_secrets(new_token), "<hidden>");
  moved.reset();
  EXPECT_FALSE(secrets_registered());

  // A sign-in's password: hidden from every line, never searched for in
  // other commands' replies.
  SecretHold password("pw-Secret-9", SecretScope::kLinesOnly);
  EXPECT_EQ(hide_reply_secrets("/photos/pw-Secret-9.jpg"), "/photos/pw-Secret-9.jpg");
  CapturedLog log;
  log_out("reply: {\"error\":\"wrong password pw-Secret-9\"}");
  log_error("basic " + base64_of("me:pw-Secret-9", false));
  EXPECT_EQ(log.all().find("pw-Secret-9"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find(base64_of("me:pw-Secret-9", false).substr(4, 8)), std::string::npos) << log.all();
  log_out("reply: {\"error\":\"no such user\"}");
  EXPECT_EQ(log.out().at(0), "reply: {\"error\":\"wrong password <hidden>\"}");
  EXPECT_EQ(log.out().at(1), "reply: {\"error\":\"no such user\"}");
  EXPECT_FALSE(reply_holds_secrets(json{{"e", "wrong password pw-Secret-9"}}));  // lines only
  // An empty secret hides nothing.
  SecretHold empty("");
  EXPECT_EQ(hide_secrets("text"), "text");
}

}  // namespace
