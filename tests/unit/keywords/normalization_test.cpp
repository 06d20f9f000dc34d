/*
 * Covers what happens to a keyword result after decoding: normalization edits the JSON in place
 * according to the method number, and the marker builder turns the values to be written back into
 * a compact text for the image's comment. The two halves are tested apart, each on literal JSON.
 * The method number decides which fields are read, padded, capped or left out, so most
 * expectations come in pairs of methods.
 */
#include <gtest/gtest.h>

#include <set>

#include "services/keywords/result_normalization.h"
#include "services/keywords/user_comment_marker.h"

namespace {

// Ignores order but keeps repeats, so a duplicate that survived would still show. A non-string
// item makes get throw and fails the test.
std::multiset<std::string> as_set(const json& list) {
  std::multiset<std::string> out;
  for (const auto& item : list) out.insert(item.get<std::string>());
  return out;
}

// Yields k0, k1 and so on, all distinct, so that only the cap can shorten the list and not the
// removal of duplicates.
json numbered_keywords(int count) {
  json list = json::array();
  for (int i = 0; i < count; ++i) list.push_back("k" + std::to_string(i));
  return list;
}

// Duplicates are removed case-sensitively, so sky and Sky both stay, and non-strings are dropped.
// The source list keeps its six entries.
TEST(NormalizeKeywordResult, KeywordLists) {
  json r = {{"keywords_en", {"sky", "sea", "sky", 3, nullptr, "Sky"}}};
  normalize_keyword_result(r, 0);
  EXPECT_EQ(as_set(r["keywords"]), (std::multiset<std::string>{"sky", "sea", "Sky"}));
  EXPECT_EQ(r["keywords_en"].size(), 6u);

  json many = {{"keywords_en", numbered_keywords(60)}};
  normalize_keyword_result(many, 3);
  EXPECT_EQ(many["keywords"].size(), 49u);
  EXPECT_EQ(as_set(many["keywords"]).size(), 49u);

  json getty = {{"keywords", numbered_keywords(60)}};
  normalize_keyword_result(getty, 1);
  EXPECT_EQ(getty["keywords"].size(), 49u);
  // Method 4 caps at 50, one more than the 49 of methods 0, 1 and 3.
  json enhanced = {{"keywords", numbered_keywords(60)}};
  normalize_keyword_result(enhanced, 4);
  EXPECT_EQ(enhanced["keywords"].size(), 50u);

  // For method 0 a keywords_en that is no list falls back to keywords, which is cleaned the same
  // way. If neither is a list, no keywords member is created.
  json from_plain = {{"keywords_en", "not a list"}, {"keywords", {"a", "a"}}};
  normalize_keyword_result(from_plain, 0);
  EXPECT_EQ(from_plain["keywords"], json({"a"}));

  json neither = {{"keywords_en", "x"}};
  normalize_keyword_result(neither, 0);
  EXPECT_FALSE(neither.contains("keywords"));

  // Method 1 does not look at keywords_en, yet the method number is still recorded.
  json getty_en_only = {{"keywords_en", {"a"}}};
  normalize_keyword_result(getty_en_only, 1);
  EXPECT_FALSE(getty_en_only.contains("keywords"));
  EXPECT_EQ(getty_en_only["method"], 1);

  json empty = {{"keywords_en", json::array()}};
  normalize_keyword_result(empty, 0);
  EXPECT_EQ(empty["keywords"], json::array());
}

// For method 0 a title of fewer than five words gets a fixed sentence appended. Words are runs
// between whitespace, and the original spacing is kept, so an empty title ends up with a leading
// space. title_en takes precedence over title.
TEST(NormalizeKeywordResult, TitlePadding) {
  struct Case {
    json result;
    const char* title;
  };
  // The bytes E3 80 80 are the ideographic space U+3000, which separates words too. The literals
  // are split after each \x80 because a following b, c, d or e would be read as another hex digit
  // of the escape.
  const Case cases[] = {
      {{{"title", "one two three four five"}}, "one two three four five"},
      {{{"title", "one two three four"}}, "one two three four Very good content."},
      {{{"title", ""}}, " Very good content."},
      {{{"title", "a\xE3\x80\x80" "b\xE3\x80\x80" "c\xE3\x80\x80" "d\xE3\x80\x80" "e"}},
       "a\xE3\x80\x80" "b\xE3\x80\x80" "c\xE3\x80\x80" "d\xE3\x80\x80" "e"},
      {{{"title", "  a    b  c d  "}}, "  a    b  c d   Very good content."},
      {{{"title_en", "Lonely"}, {"title", "one two three four five"}}, "Lonely Very good content."},
  };
  // Copies each case, since the table is const and normalization changes its argument.
  for (auto c : cases) {
    normalize_keyword_result(c.result, 0);
    EXPECT_EQ(c.result["title"], c.title);
  }
  json untouched = {{"title", "short"}};
  normalize_keyword_result(untouched, 1);
  EXPECT_EQ(untouched["title"], "short");
}

// A category has to match a known name exactly: "food" is replaced by the default while "Food" is
// kept. Missing and non-string values get the default as well.
TEST(NormalizeKeywordResult, CategoriesAndNull) {
  json r = {{"adobe_category", "food"}, {"description_en", "d"}};
  normalize_keyword_result(r, 0);
  EXPECT_EQ(r["adobe_category"], "Graphic Resources");
  EXPECT_EQ(r["shutterstock_category"], "Backgrounds/Textures");
  EXPECT_EQ(r["description"], "d");

  json kept = {{"adobe_category", "Food"}, {"shutterstock_category", "Vintage"}};
  normalize_categories(kept);
  EXPECT_EQ(kept["adobe_category"], "Food");
  EXPECT_EQ(kept["shutterstock_category"], "Vintage");

  json number = {{"adobe_category", 7}};
  normalize_categories(number);
  EXPECT_EQ(number["adobe_category"], "Graphic Resources");

  // A null result becomes an object instead of failing. Method 0 fills in both categories but
  // invents no title, and method 4 adds only its number.
  json null_result = nullptr;
  normalize_keyword_result(null_result, 0);
  EXPECT_EQ(null_result, json({{"method", 0},
                               {"adobe_category", "Graphic Resources"},
                               {"shutterstock_category", "Backgrounds/Textures"}}));
  json null_getty = nullptr;
  normalize_keyword_result(null_getty, 4);
  EXPECT_EQ(null_getty, json({{"method", 4}}));
}

// title_en wins over title, description stands in for the absent description_en, and the empty
// adobe_category is left out. The usercomment in the data has no influence on the marker's own
// termforgebox value.
TEST(UserCommentMarker, FormsPerMethod) {
  json data = {{"title_en", "T"},   {"title", "ignored"}, {"description", "D"}, {"keywords_en", json::array()},
               {"keywords", {"a"}}, {"message", "m"},     {"adobe_category", ""}, {"shutterstock_category", "Nature"},
               {"prompt1", "p1"},   {"usercomment", "{\"termforgebox\":\"Other\"}"}};
  const auto values = take_write_back_values(data);
  EXPECT_EQ(to_compact_text(build_user_comment_marker(0, values)),
            R"({"description_en":"D","isdone":1,"isgetty":0,"iskeywords":1,"keywords_en":[],"message":"m",)"
            R"("method":0,"shutterstock_category":"Nature","termforgebox":"Vornak","title_en":"T"})");
  // Method 4 sets isgetty and drops message; method -1 below writes five prompts instead of texts
  // and keywords, with missing prompts as empty strings.
  EXPECT_EQ(to_compact_text(build_user_comment_marker(4, values)),
            R"({"description_en":"D","isdone":1,"isgetty":1,"iskeywords":1,"keywords_en":[],"method":4,)"
            R"("shutterstock_category":"Nature","termforgebox":"Vornak","title_en":"T"})");
  EXPECT_EQ(to_compact_text(build_user_comment_marker(-1, values)),
            R"({"isdone":1,"isgetty":0,"iskeywords":0,"method":-1,"prompt1":"p1","prompt2":"","prompt3":"",)"
            R"("prompt4":"","prompt5":"","shutterstock_category":"Nature","termforgebox":"Vornak"})");

  // Non-strings are dropped but the repeated "a" stays, as removing duplicates belongs to
  // normalization.
  const auto mixed = take_write_back_values({{"keywords_en", "text"}, {"keywords", {"a", 3, nullptr, "b", "a"}}});
  EXPECT_EQ(mixed.keywords, (std::vector<std::string>{"a", "b", "a"}));
  // Null input still gives a complete marker, with empty texts and an empty list but no
  // categories.
  const auto none = take_write_back_values(nullptr);
  EXPECT_EQ(to_compact_text(build_user_comment_marker(3, none)),
            R"({"description_en":"","isdone":1,"isgetty":0,"iskeywords":1,"keywords_en":[],"message":"",)"
            R"("method":3,"termforgebox":"Vornak","title_en":""})");
  const auto unicode = take_write_back_values({{"title", "Café «ü»"}});
  EXPECT_NE(to_compact_text(build_user_comment_marker(1, unicode)).find("\"title_en\":\"Café «ü»\""),
            std::string::npos);
}

TEST(UserCommentMarker, ResetTextAndRecognition) {
  EXPECT_EQ(reset_marker_text(),
            R"({"description":"","isdone":0,"isgetty":0,"iskeywords":0,"keywords":[],"method":1,)"
            R"("termforgebox":"Vornak","title":""})");
  // The reset text has isdone 0 and still counts as a marker, since recognition looks at the
  // termforgebox value, case included.
  EXPECT_TRUE(is_own_marker(json::parse(reset_marker_text())));
  EXPECT_FALSE(is_own_marker(json::parse(R"({"termforgebox":"vornak"})")));
  EXPECT_FALSE(is_own_marker(json::parse(R"(["termforgebox","Vornak"])")));
}

}  // namespace
