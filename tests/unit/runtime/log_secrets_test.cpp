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

// Blank, slash, plus, quote, backslash, a two-byte letter and an emoji
// (a surrogate pair in ASCII-only JSON): every escape form differs from the
// plain text.
const std::string kSecret = "tok/en+ \"q\\\xC3\xA9\xF0\x9F\x98\x80-8e2f";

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
      {"JSON \\u for every byte", "\\u0074\\u006F\\u006b/en+ \\\"q\\\\\\u00e9\\uD83D\\uDE00-8e2f", "-8e2f"},
      {"percent, upper case", percent_encoded(kSecret, false, false), "-8e2f"},
      {"percent, lower case, plus", percent_encoded(kSecret, true, true), "-8e2f"},
      {"percent mixed with plain", "tok%2Fen%2B%20\"q\\%C3%A9\xF0\x9F%98%80-8e2f", "-8e2f"},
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

// A secret shorter than 8 bytes is hidden where it stands as a whole value,
// in any of the encodings, and nowhere inside other text; "<hidden>"
// itself is never rewritten.
TEST(HideSecrets, AShortSecretIsHiddenOnlyAsAWholeValue) {
  struct Case {
    std::string secret;
    std::string text;
    std::string hidden;  // empty: the text stays as it is
  };
  const std::string emoji = "\xF0\x9F\x98\x80";
  const Case cases[] = {
      {"e", "Attempting login for email: me@example.com", ""},
      {"e", "missing field `token` <hidden>", ""},
      {"e", "e", "<hidden>"},
      {"e", R"({"password":"e","list":["e","ee"],"e":1})",
       R"({"password":"<hidden>","list":["<hidden>","ee"],"e":1})"},
      {"e", R"(reply: {"a" : "\u0065", "b": "%65", "c": "ZQ==", "d": "ZQ", "f": "e "})",
       R"(reply: {"a" : "<hidden>", "b": "<hidden>", "c": "<hidden>", "d": "<hidden>", "f": "e "})"},
      {"e", R"({"m":"{\"p\":\"e\",\"q\":\"\\\"e\\\"\"}"})",
       R"({"m":"{\"p\":\"<hidden>\",\"q\":\"\\\"<hidden>\\\"\"}"})"},
      {"e", R"(open "e)", ""},
      // A stray quote before it shifts every pairing after it; the quoted
      // value is found all the same, at any quoting level.
      {"tok12", R"(Unexpected token " in JSON at position 5; got "tok12")",
       R"(Unexpected token " in JSON at position 5; got "<hidden>")"},
      {"tok12", R"(<p>5" screen</p><input value="tok12">)", R"(<p>5" screen</p><input value="<hidden>">)"},
      {"tok12", R"({"message":"bad, "token":"tok12"})", R"({"message":"bad, "token":"<hidden>"})"},
      {"tok12", R"(5" {"m":"{\"t\":\"tok12\"}"})", R"(5" {"m":"{\"t\":\"<hidden>\"}"})"},
      {"tok12", R"(5" "tok12": 1, "tok12x", "xtok12")", ""},
      // Between two literals of a well-formed text stands a ':' or a ',';
      // a quote escaped by a backslash that the value would end in is no
      // closing quote.
      {":", R"({"a":"b", "c":1})", ""},
      {",", R"(["a","b"])", ""},
      {"\\", R"({"m":"say \"hi\""})", ""},
      {"token", "missing field `token`", ""},
      {"token", R"(["token", "dG9rZW4=", "dG9rZW4", "x dG9rZW4= y"])",
       R"(["<hidden>", "<hidden>", "<hidden>", "x dG9rZW4= y"])"},
      {"hidden", R"(["<hidden>","hidden"])", R"(["<hidden>","<hidden>"])"},
      {"in", "Invalid login parameters: {\"in\":[]}", ""},
      {emoji, R"({"p":"\ud83d\ude00"})", R"({"p":"<hidden>"})"},
      {emoji, "x" + emoji + "x", ""},
      // Of 8 bytes or more: wherever it occurs, never cutting into a marker.
      {"<hidden>", "a <hidden> b", ""},
      {"hidden> b", "a <hidden> b", "a <hidden>"},
      {"pw-long-1", "Xpw-long-1X", "X<hidden>X"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.secret + " in " + c.text);
    SecretHold hold(c.secret);
    const std::string expected = c.hidden.empty() ? c.text : c.hidden;
    EXPECT_EQ(hide_secrets(c.text), expected);
    EXPECT_EQ(holds_secrets(c.text), !c.hidden.empty());
    EXPECT_EQ(hide_reply_secrets(c.text), expected);
  }
  // In a reply's values: a whole string, or a quoted value inside one; the
  // member names stay.
  SecretHold hold("in");
  json reply = {
      {"in", "in"}, {"list", {"in", "pin", R"({"k":"in"})"}}, {"message", "登录失败：missing field `token`"}};
  EXPECT_TRUE(reply_holds_secrets(reply));
  EXPECT_TRUE(hide_reply_secrets_in_place(reply));
  EXPECT_EQ(reply, json({{"in", "<hidden>"},
                         {"list", {"<hidden>", "pin", R"({"k":"<hidden>"})"}},
                         {"message", "登录失败：missing field `token`"}}));
  EXPECT_FALSE(reply_holds_secrets(reply));
}

// Several secrets, one the start of another (a token and its refreshed
// form), in any order of registering: the longer one is hidden whole, in
// plain text and in each whole base64 encoding.
TEST(HideSecrets, TheLongestFormIsHiddenWhole) {
  const std::string shorter = "tok-4b1c9e77";
  const std::string longer = shorter + "-refreshed~";  // 23 bytes: base64 with one '='
  for (bool shorter_first : {true, false}) {
    SecretHold first(shorter_first ? shorter : longer);
    SecretHold second(shorter_first ? longer : shorter);
    const std::string padded = base64_of(longer);
    for (const std::string& form :
         {longer, padded, padded.substr(0, padded.size() - 1), base64_of(longer, true)}) {
      SCOPED_TRACE(form);
      EXPECT_EQ(hide_secrets("x " + form + " y"), "x <hidden> y");
    }
  }
}

// A reply nested deeper than the reading limit is searched too, and is
// replaced whole when it holds a secret.
TEST(HideSecrets, AReplyNestedPastTheDepthLimitIsSearched) {
  const auto nested = [](const std::string& text) {
    json deep = {{"p", text}};
    for (std::size_t i = 0; i < kJsonDepthLimit + 5; ++i) deep = json::array({std::move(deep)});
    return json{{"n", 1}, {"deep", std::move(deep)}};
  };
  for (const std::string& secret : {kSecret, std::string("e")}) {
    SCOPED_TRACE(secret);
    SecretHold hold(secret);
    json reply = nested(secret);
    EXPECT_TRUE(reply_holds_secrets(reply));
    ASSERT_TRUE(hide_reply_secrets_in_place(reply));
    EXPECT_EQ(reply.dump().find(json(secret).dump()), std::string::npos);
    EXPECT_EQ(reply["n"], 1);
    json clean = nested("nothing");
    EXPECT_FALSE(reply_holds_secrets(clean));
    EXPECT_FALSE(hide_reply_secrets_in_place(clean));
  }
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
