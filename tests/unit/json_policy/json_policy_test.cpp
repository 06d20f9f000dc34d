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

// A name given twice is refused only among the fields of a record the
// reader decodes, in either of its forms; anywhere else the last one holds.
TEST(JsonPolicy, RepeatedMembersAreRefusedOnlyAmongARecordsFields) {
  const JsonShape user = json_record({"email", "id"});
  JsonShape login = json_record({"token", "user"});
  login.fields[1].shape = user;
  const char* refused[] = {
      R"({"token":1,"token":2})",
      R"({"tok\u0065n":1,"token":2})",
      R"({"user":{"email":"a","x":0,"email":"b"}})",
      R"(["t",{"email":1,"email":2}])",
      R"({"token":"t","user":["e",1],"user":["e",2]})",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    auto parsed = parse_json(text, login);
    ASSERT_FALSE(parsed.ok());
    EXPECT_TRUE(parsed.error().starts_with("duplicate field `")) << parsed.error();
  }
  struct Accepted {
    const char* text;
    const char* value;  // the last one held
  };
  const Accepted accepted[] = {
      {R"({"x":1,"x":2})", R"({"x":2})"},
      {R"({"token":"t","user":{"email":"e","prefs":{"a":1,"a":2}}})",
       R"({"token":"t","user":{"email":"e","prefs":{"a":2}}})"},
      {R"({"x":{"token":1,"token":2}})", R"({"x":{"token":2}})"},
      {R"({"user":{"id":{"k":1,"k":2}}})", R"({"user":{"id":{"k":2}}})"},
      {R"({"a":[{"k":1},{"k":2,"k":3}]})", R"({"a":[{"k":1},{"k":3}]})"},
      {R"(["t",{"email":1},{"a":1,"a":2}])", R"(["t",{"email":1},{"a":2}])"},
      // Elements past the fields are no field, whatever they hold.
      {R"(["t",{"email":1},{"email":1,"email":2},{"email":3,"email":4}])",
       R"(["t",{"email":1},{"email":2},{"email":4}])"},
      {R"([{"token":1,"token":2}])", R"([{"token":2}])"},
  };
  for (const auto& c : accepted) {
    SCOPED_TRACE(c.text);
    auto parsed = parse_json(c.text, login);
    ASSERT_TRUE(parsed.ok()) << parsed.error();
    EXPECT_EQ(parsed.value(), json::parse(c.value));
  }
  // Without a record every repeat keeps its last value.
  EXPECT_EQ(parse_json(R"({"token":1,"token":2})").value(), json::parse(R"({"token":2})"));

  // A record whose fields are decided later has each repeated name noted
  // once, with its place; its values are free-form.
  JsonShape later = json_record({"name", "args"});
  later.fields[1].shape.fields_decided_later = true;
  std::vector<RepeatedMember> noted;
  auto read = parse_json(R"({"args":{"a":1,"a":2,"a":3,"b":{"c":1,"c":2},"b":0},"name":"x"})", later, &noted);
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(noted.size(), 2u);
  EXPECT_EQ(noted[0].name, "a");
  EXPECT_EQ(noted[1].name, "b");
  const auto inside = repeated_inside(noted, "args");
  ASSERT_EQ(inside.size(), 2u);
  EXPECT_TRUE(inside[0].object_path.empty());
}

TEST(JsonPolicy, EveryOutsideReaderFollowsIt) {
  // A repeated field of the keyword reply, behind an ignored repeated member.
  auto reply = decode_keyword_reply(R"({"x":1,"x":2,"message":"m","result":1,"result":2})");
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(reply.error(), "Parse error: duplicate field `result`");
  EXPECT_EQ(decode_keyword_reply(R"({"usage":{"n":1,"n":2},"message":"m","result":{"a":1,"a":2}})").value(),
            json::parse(R"({"a":2})"));
  EXPECT_EQ(decode_keyword_reply("[\"m\"," + nested(100000) + "]").error(),
            "Parse error: nesting deeper than 128 levels");
  EXPECT_EQ(decode_keyword_reply(R"({"message":"m","result":1e400})").error(),
            "Parse error: number out of range at byte 29");

  EXPECT_EQ(decode_login_response("[\"T\"," + nested(60000) + "]").error(), "nesting deeper than 128 levels");
  EXPECT_EQ(decode_login_response(R"({"token":"T","user":{"userid":1e400,"email":"e"}})").error(),
            "number out of range at byte 35");
  EXPECT_EQ(decode_balance_response("\xEF\xBB\xBF{}").error(),
            "invalid JSON at byte 0: a byte-order mark is not JSON");
  EXPECT_EQ(decode_api_response(R"({"status":200,"message":"","message":""})").error(),
            "duplicate field `message`");
  EXPECT_EQ(decode_login_response(R"({"token":"T","user":{"userid":1,"email":"e","email":"f"}})").error(),
            "duplicate field `email`");
  // An element past the fields is refused for the record's length.
  EXPECT_EQ(decode_login_response(R"(["T",{"userid":1,"email":"e"},{"email":1,"email":2}])").error(),
            "invalid length 3, expected struct LoginResponse with 2 elements");
  EXPECT_TRUE(
      decode_login_response(R"({"token":"T","user":{"userid":1,"email":"e","prefs":{"a":1,"a":2}}})").ok());
  EXPECT_TRUE(decode_balance_response(
                  R"({"status":200,"message":"","data":{"balance":1,"getuncountedfee":0,"isoverdue":0,)"
                  R"("single_client_maximum_concurrent_quantity":1,"plan":{"k":1,"k":2}}})")
                  .ok());

  EXPECT_EQ(user_state_from_text(R"({"balance":1e400})").error(), "number out of range at byte 16");
  EXPECT_EQ(user_state_from_text(R"({"email":"a","user_id":"1","email":"b"})").error(),
            "duplicate field `email`");
  auto restored = user_state_from_text(R"({"email":"a","later":{"k":1,"k":2},"later":0})");
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(restored->email, "a");
}

// The compact text is the library's own compact form (sorted keys for
// json, insertion order for ordered_json, no ASCII escaping), with invalid
// UTF-8 from files replaced rather than thrown on.
TEST(CompactText, IsTheLibrarysCompactFormWithInvalidBytesReplaced) {
  const json values[] = {
      json::parse(R"({"b":[1,2.5,-3,true,null],"a":{"z":"é\n\"\u0001","y":[],"x":{}}})"),
      json(std::string("nul\0in", 6)), json::array(), json(1e300), json(-0.0), json(nullptr)};
  for (const auto& value : values)
    EXPECT_EQ(to_compact_text(value), value.dump(-1, ' ', false, json::error_handler_t::replace));
  EXPECT_EQ(to_compact_text(json("caf\xff")), "\"caf\xEF\xBF\xBD\"");
  ordered_json kept;
  kept["z"] = 1;
  kept["a"] = "b\xc3";
  EXPECT_EQ(to_compact_text(kept), "{\"z\":1,\"a\":\"b\xEF\xBF\xBD\"}");
}

}  // namespace
