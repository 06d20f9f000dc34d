// The one reading policy for JSON texts from outside, through the readers
// that use it: the plain reader, the keyword reply, the service records and
// the stored user state.
#include <gtest/gtest.h>

#include "app/user_state.h"
#include "services/api_records.h"
#include "services/keywords/keyword_exchange.h"
#include "utils/json.h"

namespace {

std::string nested(std::size_t levels, const std::string& inner = "1") {
  return std::string(levels, '[') + inner + std::string(levels, ']');
}

TEST(JsonPolicy, RefusesWithTheReadersText) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case cases[] = {
      {nested(kJsonDepthLimit + 1), "nesting deeper than 128 levels"},
      {nested(100000), "nesting deeper than 128 levels"},
      {R"({"a":{"b":)" + nested(kJsonDepthLimit) + "}}", "nesting deeper than 128 levels"},
      {"1e400", "number out of range at byte 5"},
      {"[0,-1e400]", "number out of range at byte 9"},
      {"1" + std::string(400, '0'), "number out of range at byte 401"},
      {R"({"x":1,"x":2})", "duplicate field `x`"},
      {R"({"a":[{"k":1},{"k":2,"k":3}]})", "duplicate field `k`"},
      {R"({"tok\u0065n":1,"token":2})", "duplicate field `token`"},
      {"\xEF\xBB\xBF{}", "invalid JSON at byte 0: a byte-order mark is not JSON"},
      {R"(["a\ud800b"])", "surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"},
      {R"(["\udc00"])", "surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF"},
      {"{} x", "invalid JSON at byte 4"},
      {"", "invalid JSON at byte 1"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_json(c.text);
    ASSERT_FALSE(parsed.ok()) << c.text.substr(0, 60);
    EXPECT_NE(parsed.error().find(c.error), std::string::npos) << parsed.error();
  }
}

TEST(JsonPolicy, AcceptsWhatIsWithinIt) {
  EXPECT_TRUE(parse_json(nested(kJsonDepthLimit)).ok());
  EXPECT_EQ(parse_json("1e-400").value(), json(0.0));
  EXPECT_EQ(parse_json(R"([{"k":1},{"k":2}])").value(), json::parse(R"([{"k":1},{"k":2}])"));
  EXPECT_EQ(parse_json(R"(["\ud83d\ude00", "\ufeff"])").value(),
            json::array({"\xF0\x9F\x98\x80", "\xEF\xBB\xBF"}));
}

TEST(JsonPolicy, EveryOutsideReaderFollowsIt) {
  // A repeated member anywhere in the keyword reply, not only the first one.
  auto reply = decode_keyword_reply(R"({"x":1,"x":2,"message":"m","result":1,"result":2})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Parse error: duplicate field `x`");
  EXPECT_EQ(decode_keyword_reply("[\"m\"," + nested(100000) + "]").error(),
            "Parse error: nesting deeper than 128 levels");
  EXPECT_EQ(decode_keyword_reply(R"({"message":"m","result":1e400})").error(),
            "Parse error: number out of range at byte 29");

  EXPECT_EQ(decode_login_response("[\"T\"," + nested(60000) + "]").error(), "nesting deeper than 128 levels");
  EXPECT_EQ(decode_login_response(R"({"token":"T","user":{"userid":1e400,"email":"e"}})").error(),
            "number out of range at byte 35");
  EXPECT_EQ(decode_balance_response("\xEF\xBB\xBF{}").error(),
            "invalid JSON at byte 0: a byte-order mark is not JSON");
  EXPECT_EQ(decode_api_response(R"({"status":200,"message":"","data":{"a":1,"a":1}})").error(),
            "duplicate field `a`");

  EXPECT_EQ(user_state_from_text(R"({"balance":1e400})").error(), "number out of range at byte 16");
  EXPECT_EQ(user_state_from_text(R"({"email":"a","user_id":"1","email":"b"})").error(),
            "duplicate field `email`");
}

}  // namespace
