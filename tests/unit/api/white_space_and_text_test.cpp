/*
 * Checks the trimming of Unicode white space and the decoding of HTTP body bytes to UTF-8.
 */
#include <gtest/gtest.h>

#include "runtime/http_text.h"
#include "utils/white_space.h"

TEST(TrimWhiteSpace, UnicodeBlanksAtBothEnds) {
  EXPECT_EQ(trim_white_space(" \t\n abc \r\n"), "abc");
  EXPECT_EQ(trim_white_space("\xC2\xA0" "a b" "\xE3\x80\x80"), "a b");  // NBSP, ideographic space
  EXPECT_EQ(trim_white_space("\xE2\x80\xA8x\xE2\x80\xA9"), "x");        // line and paragraph separators
  EXPECT_EQ(trim_white_space("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");        // zero-width space is not white space
  // The byte FF is not valid UTF-8; trimming has to stop there and keep it.
  EXPECT_EQ(trim_white_space(" \xFF "), "\xFF");
  EXPECT_TRUE(is_blank(" \t\xC2\x85"));
  EXPECT_TRUE(is_blank(""));
  EXPECT_FALSE(is_blank(" ` "));
}

TEST(BodyText, CharsetAndInvalidBytes) {
  EXPECT_EQ(utf8_lossy("ok \xE2\x82\xAC"), "ok \xE2\x82\xAC");
  EXPECT_EQ(utf8_lossy("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // truncated sequence: one replacement
  // Each of the three bytes gets its own replacement here, while the cut-off but otherwise valid
  // start above gets a single one.
  EXPECT_EQ(utf8_lossy("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
  EXPECT_EQ(content_type_charset("text/html; Charset=\"ISO-8859-1\""), "iso-8859-1");
  EXPECT_EQ(content_type_charset("application/json"), "");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=iso-8859-1"), "caf\xC3\xA9");
  // Without a charset, or with an unknown one, the bytes are read as UTF-8, where a lone E9 is
  // invalid.
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
  EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=no-such-charset"), "caf\xEF\xBF\xBD");
}
