/*
 * Checks how the service's JSON replies are decoded: balance data, the envelope around it, user
 * data and the login reply. Most tests walk a table of JSON texts and compare either the decoded
 * fields or a fragment of the error text. Balance and user records are accepted both as objects
 * and as arrays whose elements follow a fixed field order.
 */
#include "services/api_records.h"

#include <gtest/gtest.h>

namespace {

const char* kGoodData =
    R"({"balance":5,"getuncountedfee":1,"isoverdue":false,"single_client_maximum_concurrent_quantity":3})";

// `member` is pasted in as raw JSON, so a case can give the last field a form that the decoder has
// to refuse.
std::string balance_with(const std::string& member) {
  return R"({"balance":5,"getuncountedfee":1,"single_client_maximum_concurrent_quantity":3,)" + member + "}";
}

TEST(BalanceDataDecoding, IsOverdueForms) {
  struct Case {
    std::string isoverdue;
    std::optional<bool> value;
    std::string error;
  };
  // A non-zero integer counts as true as long as it fits a signed 64-bit value:
  // 9223372036854775807 is the largest and passes, one more is refused. Numbers that are not plain
  // integers, even 1e0, get the "0 or 1" error, while strings, null, arrays and objects get the
  // type error.
  const Case cases[] = {
      {"true", true, ""},
      {"false", false, ""},
      {"0", false, ""},
      {"1", true, ""},
      {"2", true, ""},
      {"-1", true, ""},
      {"9223372036854775807", true, ""},
      {"9223372036854775808", std::nullopt, "expected integer 0 or 1"},
      {"1.5", std::nullopt, "expected integer 0 or 1"},
      {"1e0", std::nullopt, "expected integer 0 or 1"},
      {"\"1\"", std::nullopt, "expected boolean or integer"},
      {"null", std::nullopt, "expected boolean or integer"},
      {"[1]", std::nullopt, "expected boolean or integer"},
      {"{}", std::nullopt, "expected boolean or integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.isoverdue);
    auto decoded = decode_balance_data(balance_with("\"isoverdue\":" + c.isoverdue));
    if (c.value) {
      ASSERT_TRUE(decoded.ok()) << decoded.error();
      EXPECT_EQ(decoded->isoverdue, *c.value);
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
  }
}

TEST(BalanceDataDecoding, FieldsRangesAndShapes) {
  struct Case {
    std::string text;
    std::string error;  // empty: decodes
  };
  // The concurrent quantity is a signed 32-bit field, so 2147483648 and -2147483649 are each one
  // step outside it; the balance is 64-bit and refuses 5.0 although its value is whole. As an
  // object the record may hold null URLs and unknown members. As an array it needs all six
  // elements, so four give a length error even though only the optional URLs are left out.
  const Case cases[] = {
      {kGoodData, ""},
      {R"({"balance":5,"getuncountedfee":1,"isoverdue":0,"single_client_maximum_concurrent_quantity":3,
           "serverlessurl":null,"serverlessurl_for_version":null,"extra":[1,2]})",
       ""},
      {R"({"balance":5,"getuncountedfee":1,"single_client_maximum_concurrent_quantity":3})",
       "missing field `isoverdue`"},
      {R"({"balance":5,"balance":6,"getuncountedfee":1,"isoverdue":0,"single_client_maximum_concurrent_quantity":3})",
       "duplicate field `balance`"},
      {R"({"balance":5,"getuncountedfee":1,"isoverdue":0,"single_client_maximum_concurrent_quantity":2147483648})",
       "invalid value: integer out of range, expected i32"},
      {R"({"balance":5,"getuncountedfee":1,"isoverdue":0,"single_client_maximum_concurrent_quantity":-2147483649})",
       "out of range"},
      {R"({"balance":9223372036854775808,"getuncountedfee":1,"isoverdue":0,"single_client_maximum_concurrent_quantity":1})",
       "out of range"},
      {R"({"balance":5.0,"getuncountedfee":1,"isoverdue":0,"single_client_maximum_concurrent_quantity":1})",
       "invalid type: floating point number, expected i64"},
      {R"({"balance":5,"getuncountedfee":1,"isoverdue":0,"single_client_maximum_concurrent_quantity":1,"serverlessurl":5})",
       "invalid type: integer, expected a string"},
      {R"([5,1,true,3,null,"https://kw"])", ""},
      {R"([5,1,true,3])", "invalid length 4, expected struct BalanceData with 6 elements"},
      {R"("text")", "invalid type: string, expected struct BalanceData"},
      {R"(7)", "invalid type: integer, expected struct BalanceData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_balance_data(c.text);
    // An empty fragment would be found in every error text, so it serves as the mark for success
    // and is tested before the search.
    if (c.error.empty()) {
      EXPECT_TRUE(decoded.ok()) << decoded.error();
    } else {
      ASSERT_FALSE(decoded.ok());
      EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
    }
  }
  // The fifth element is the versioned URL and the sixth the plain one; a null in one and an
  // address in the other would show the two being swapped.
  auto array_form = decode_balance_data(R"([5,1,true,3,null,"https://kw"])");
  ASSERT_TRUE(array_form.ok());
  EXPECT_EQ(array_form->balance, 5);
  EXPECT_FALSE(array_form->serverlessurl_for_version.has_value());
  EXPECT_EQ(array_form->serverlessurl, "https://kw");
}

TEST(ApiResponseDecoding, EnvelopeDataAndErrors) {
  // An absent `data` and a null one both decode to no value.
  auto without = decode_api_response(R"({"status":200,"message":"ok"})");
  ASSERT_TRUE(without.ok());
  EXPECT_FALSE(without->data.has_value());
  auto with_null = decode_balance_response(R"({"status":200,"message":"ok","data":null})");
  ASSERT_TRUE(with_null.ok());
  EXPECT_FALSE(with_null->data.has_value());
  // Members may come in any order and blanks may surround the text. A status of 401 is data for
  // the caller, not a decoding failure.
  auto any = decode_api_response(R"(  {"data":[1,{"a":2}],"status":401,"message":"no"}  )");
  ASSERT_TRUE(any.ok());
  EXPECT_EQ(any->status, 401);
  EXPECT_EQ(*any->data, json::parse(R"([1,{"a":2}])"));
  // Free-form data keeps the last of a repeated member, as do ignored members.
  auto repeated_inside =
      decode_api_response(R"({"status":200,"message":"ok","x":{"k":0,"k":0},"x":1,"data":{"k":1,"k":2}})");
  ASSERT_TRUE(repeated_inside.ok()) << repeated_inside.error();
  EXPECT_EQ(*repeated_inside->data, json::parse(R"({"k":2})"));

  struct Case {
    std::string text;
    std::string error;
  };
  // Unlike members inside free-form data, the envelope's own fields may not repeat. The last case
  // has a sound envelope and fails on its data, so the error names the inner record.
  const Case cases[] = {
      {R"({"message":"ok"})", "missing field `status`"},
      {R"({"status":200})", "missing field `message`"},
      {R"({"status":200,"status":200,"message":"ok"})", "duplicate field `status`"},
      {R"([200])", "invalid length 1, expected struct ApiResponse with 3 elements"},
      {R"(null)", "invalid type: null, expected struct ApiResponse"},
      {R"({"status":200,"message":"ok","data":"x"})", "expected struct BalanceData"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_balance_response(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
  }
}

TEST(ApiResponseDecoding, MalformedTextNeverQuoted) {
  const std::string secret = "SENTINEL-TOKEN-9f3a";
  // Each text with the marker breaks in its own way: not JSON at all, text after a complete
  // object, an unterminated string, a bare word as a value, a bad escape. The empty text carries
  // no marker and checks that even then the error says something.
  for (const std::string& text :
       {std::string("<html>") + secret, "{\"status\":200,\"message\":\"" + secret + "\"} " + secret, std::string(""),
        "{\"status\":200,\"message\":\"" + secret, "{\"status\":" + secret + "}", "\"" + secret + "\\x\""}) {
    SCOPED_TRACE(text);
    auto decoded = decode_api_response(text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error().find("SENTINEL"), std::string::npos) << decoded.error();
    EXPECT_FALSE(decoded.error().empty());
  }
  // A message is taken as it is; a token in it is the service's own choice.
  auto deep = decode_api_response(std::string(200, '[') + std::string(200, ']'));
  // Whether the depth or the shape stops it, nesting 200 arrays must end in an ordinary error.
  ASSERT_FALSE(deep.ok());
}

TEST(UserDataDecoding, UserIdForms) {
  struct Case {
    std::string userid;
    std::string text;
  };
  // Each of these forms decodes; user_id_text then gives text for strings and for integers within
  // the signed 64-bit range, and an empty text for the rest. So 9223372036854775807 comes back in
  // full, while one more gives "". A string is kept as it is, with the blanks around " 7 ".
  const Case cases[] = {
      {R"("42")", "42"},   {"42", "42"},  {"-7", "-7"}, {"4.5", ""}, {"true", ""}, {"null", ""},
      {"[1]", ""},         {"{}", ""},    {"1e3", ""},  {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"}, {"9223372036854775808", ""},
      {R"(" 7 ")", " 7 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.userid);
    auto decoded = decode_user_data(R"({"email":"a@b","userid":)" + c.userid + "}");
    ASSERT_TRUE(decoded.ok()) << decoded.error();
    EXPECT_EQ(user_id_text(decoded->userid), c.text);
  }
  // A null userid decodes above, but an absent one is an error.
  auto missing = decode_user_data(R"({"email":"a@b"})");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "missing field `userid`");
}

TEST(UserDataDecoding, OptionalFieldsAndArrayForm) {
  auto full = decode_user_data(
      R"({"userid":1,"email":"a@b","selectpagesize":50,"enorcn":1,"gettyornormal":null,"workingDirectory":"/p","other":1})");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->selectpagesize, 50);
  EXPECT_EQ(full->enorcn, 1);
  EXPECT_FALSE(full->gettyornormal.has_value());
  EXPECT_FALSE(full->keywordsorprompt.has_value());
  EXPECT_EQ(full->workingDirectory, "/p");

  // All seven places must be present, with null for an unset optional field. The two-element array
  // below is refused although the same two fields are enough in the object form.
  auto array = decode_user_data(R"([1,"a@b",null,null,null,null,null])");
  ASSERT_TRUE(array.ok()) << array.error();
  auto short_array = decode_user_data(R"([1,"a@b"])");
  ASSERT_FALSE(short_array.ok());
  EXPECT_EQ(short_array.error(), "invalid length 2, expected struct UserData with 7 elements");
  auto bad_email = decode_user_data(R"({"userid":1,"email":5})");
  ASSERT_FALSE(bad_email.ok());
  // A page size is a signed 32-bit value, and 2147483648 is one above its maximum.
  auto big_size = decode_user_data(R"({"userid":1,"email":"e","selectpagesize":2147483648})");
  ASSERT_FALSE(big_size.ok());
}

TEST(LoginResponseDecoding, TokenAndUser) {
  auto good = decode_login_response(R"({"token":"t","user":{"userid":"u1","email":"e"}})");
  ASSERT_TRUE(good.ok()) << good.error();
  EXPECT_EQ(good->token, "t");
  EXPECT_EQ(user_id_text(good->user.userid), "u1");

  struct Case {
    std::string text;
    std::string error;
  };
  // The first case is a service error without login fields, which fails on `token`. The last has
  // stray text after a complete object; its empty fragment matches any error, so there only the
  // failure itself is checked.
  const Case cases[] = {
      {R"({"status":401,"message":"bad"})", "missing field `token`"},
      {R"({"token":"t"})", "missing field `user`"},
      {R"({"token":"t","token":"u","user":{"userid":1,"email":"e"}})", "duplicate field `token`"},
      {R"(["t"])", "invalid length 1, expected struct LoginResponse with 2 elements"},
      {R"("t")", "invalid type: string, expected struct LoginResponse"},
      {R"({"token":"t","user":[]})", "invalid length 0, expected struct UserData with 7 elements"},
      {R"({"token":"t","user":{"userid":1,"email":"e"}} x)", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto decoded = decode_login_response(c.text);
    ASSERT_FALSE(decoded.ok());
    EXPECT_NE(decoded.error().find(c.error), std::string::npos) << decoded.error();
  }
}

}  // namespace
