#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace nimbrel {
namespace {

TEST(Quote, EscapesLikePercentQ) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"line\nnext\ttab\r", R"("line\nnext\ttab\r")"},
      {"\x1b[2J", R"("\x1b[2J")"},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},
      {"bad\xff", R"("bad\xff")"},
      {"\xe2\x80\x8b", R"("\u200b")"},
      {"", R"("")"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Quote(c.in), c.want);
  }
}

TEST(Utf8, WidthCountsDisplayColumns) {
  struct Case {
    std::string in;
    int want;
  };
  const Case kCases[] = {
      {"abc", 3},
      {"\xe6\x97\xa5\xe6\x9c\xac", 4},  // two CJK characters
      {"e\xcc\x81", 1},                 // e + combining acute
      {"\xf0\x9f\x98\x80", 2},          // emoji
      {"\xc2\xb1", 1},                  // East Asian ambiguous counts one
      {"\x1b", 0},
      {"\xff", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(utf8::Width(c.in), c.want);
  }
}

TEST(Utf8, SanitizeAndCutNeverSplitCharacters) {
  EXPECT_EQ(utf8::Sanitize("ok\xff!"), "ok\xef\xbf\xbd!");
  EXPECT_EQ(utf8::Sanitize("\xc0\xaf"), "\xef\xbf\xbd\xef\xbf\xbd");  // overlong slash
  EXPECT_EQ(utf8::Sanitize("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  const std::string s = "a\xe6\x97\xa5z";
  EXPECT_EQ(utf8::CutPoint(s, 1), 1u);
  EXPECT_EQ(utf8::CutPoint(s, 2), 1u);
  EXPECT_EQ(utf8::CutPoint(s, 3), 1u);
  EXPECT_EQ(utf8::CutPoint(s, 4), 4u);
  EXPECT_EQ(utf8::CutPoint(s, 99), s.size());
}

TEST(Json, WrittenFormEscapesAndIndents) {
  json::Ordered v;
  v["b"] = "<a & b>";
  v["a"] = json::Ordered::object({{"n", 1}});
  v["list"] = json::Ordered::array();
  v["bad"] = std::string("x\xff");
  EXPECT_EQ(json::Written(v),
            "{\n"
            "  \"b\": \"\\u003ca \\u0026 b\\u003e\",\n"
            "  \"a\": {\n"
            "    \"n\": 1\n"
            "  },\n"
            "  \"list\": [],\n"
            "  \"bad\": \"x\xef\xbf\xbd\"\n"
            "}\n");
}

TEST(Json, ParseReportsErrorsWithoutThrowing) {
  EXPECT_EQ(json::Parse("").error().Message(), "unexpected end of JSON input");
  EXPECT_FALSE(json::Parse("{\"a\":").has_value());
  EXPECT_EQ(json::Parse("{\"a\": [1]}").value()["a"][0], 1);
}

}  // namespace
}  // namespace nimbrel
