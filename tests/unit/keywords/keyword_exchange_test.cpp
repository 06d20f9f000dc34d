/*
 * Checks both directions of the keyword exchange without a network: building the server address,
 * the file name and the JSON body of a request, then decoding the text of a reply. Each function
 * is called directly on literal input. Bodies are compared as exact text, while refused replies
 * are matched by prefix and fragment.
 */
#include <gtest/gtest.h>

#include "services/keywords/keyword_exchange.h"

namespace {

// The scheme is matched in any case and replaced wherever it occurs, even inside a query. The path
// is then appended as plain text: a trailing slash in the stored address yields a double one, and
// an address without a scheme gains none.
TEST(KeywordServerUrl, ReplacesEveryPlainHttpPrefixAndAppendsThePath) {
  struct Case {
    const char* stored;
    const char* path;
    const char* url;
  };
  const Case cases[] = {
      {"http://k.example", "/normal", "https://k.example/normal"},
      {"HTTP://k.example", "/getty", "https://k.example/getty"},
      {"HtTp://a/?next=http://b", "/prompt", "https://a/?next=https://b/prompt"},
      {"https://k.example/", "/normal", "https://k.example//normal"},
      {"k.example", "/normalEnhanced", "k.example/normalEnhanced"},
      {"", "/gettyEnhanced", "/gettyEnhanced"},
      {"http:/x", "/normal", "http:/x/normal"},
  };
  for (const auto& c : cases) EXPECT_EQ(keyword_server_url(c.stored, c.path), c.url) << c.stored;
}

// A trailing slash is ignored, so /p/dir/ gives dir. The fallback name covers paths with no last
// component and names that are not valid UTF-8.
TEST(KeywordRequestFileName, LastComponentOrUnknown) {
  EXPECT_EQ(keyword_request_file_name("/p/photo one.jpg"), "photo one.jpg");
  EXPECT_EQ(keyword_request_file_name("photo.jpg"), "photo.jpg");
  EXPECT_EQ(keyword_request_file_name("/p/dir/"), "dir");
  EXPECT_EQ(keyword_request_file_name("/"), "unknown");
  EXPECT_EQ(keyword_request_file_name(""), "unknown");
  EXPECT_EQ(keyword_request_file_name("/p/.."), "unknown");
  EXPECT_EQ(keyword_request_file_name("/p/bad\xff.jpg"), "unknown");
}

TEST(KeywordRequestBody, SortedCompactAndNoPreinputForPrompts) {
  // Filled by position, so reordering the members of the struct would silently swap these texts.
  KeywordRequest request{"vornak", "7", "a.jpg", "QUJD", "image/jpeg", std::string("")};
  EXPECT_EQ(keyword_request_body(request),
            R"({"base64Image":"QUJD","filename":"a.jpg","function":"vornak","imageType":"image/jpeg",)"
            R"("preinput":"","userid":"7"})");
  request.function = "getprompt";
  // An unset preinput drops the key from the body, whereas the empty string above is still sent.
  request.preinput.reset();
  EXPECT_EQ(keyword_request_body(request),
            R"({"base64Image":"QUJD","filename":"a.jpg","function":"getprompt","imageType":"image/jpeg",)"
            R"("userid":"7"})");
}

// A reply may be an object, with unknown members ignored, or an array holding message and result
// in that order. A result that is a string is parsed once more as JSON and stays a string if that
// fails, so "just words" survives. An invalid UTF-8 byte becomes U+FFFD.
TEST(DecodeKeywordReply, AcceptedShapes) {
  struct Case {
    const char* body;
    const char* result;
  };
  const Case cases[] = {
      {R"({"message":"ok","result":{"a":1}})", R"({"a":1})"},
      {R"({"message":"ok","result":{"a":1},"extra":true})", R"({"a":1})"},
      {R"(["ok",{"a":1}])", R"({"a":1})"},
      {R"({"message":"ok","result":"{\"t\":\"x\"}"})", R"({"t":"x"})"},
      {R"({"message":"ok","result":"just words"})", R"("just words")"},
      {R"({"message":"ok","result":null})", "null"},
      {" {\"message\":\"\",\"result\":[1]} \n", "[1]"},
      {"{\"message\":\"ok\",\"result\":\"caf\xff\"}", "\"caf\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    auto decoded = decode_keyword_reply(c.body);
    // ASSERT rather than EXPECT, because the next line reads the value, which exists only on
    // success.
    ASSERT_TRUE(decoded.ok()) << c.body << ": " << decoded.error();
    EXPECT_EQ(decoded.value(), json::parse(c.result)) << c.body;
  }
}

// Both fields are required, and message has to be a string even though only the result is handed
// back. Text after the first JSON value is refused, as is an array that is too short.
TEST(DecodeKeywordReply, RefusedShapesSayParseError) {
  struct Case {
    const char* body;
    const char* mentions;
  };
  const Case cases[] = {
      {R"({"result":{}})", "missing field `message`"},
      {R"({"message":null,"result":{}})", "expected a string"},
      {R"({"message":"ok"})", "missing field `result`"},
      {R"({"message":"a","message":"b","result":1})", "duplicate field `message`"},
      {R"({"message":"ok","result":1} {"x":1})", "invalid JSON"},
      {R"(["ok"])", "expected struct GeminiResponse with 2 elements"},
      {R"(42)", "expected struct GeminiResponse"},
      {"<html>bad gateway</html>", "invalid JSON"},
      {"", "invalid JSON"},
  };
  for (const auto& c : cases) {
    auto decoded = decode_keyword_reply(c.body);
    ASSERT_FALSE(decoded.ok()) << c.body;
    EXPECT_EQ(decoded.error().rfind("Parse error: ", 0), 0u) << decoded.error();
    EXPECT_NE(decoded.error().find(c.mentions), std::string::npos) << decoded.error();
  }
}

}  // namespace
