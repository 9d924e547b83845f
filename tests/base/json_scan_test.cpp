#include "console/reencode_json.h"

#include <gtest/gtest.h>

#include <string>

namespace nimbrel::console {
namespace {

TEST(ReEncodeJson, CompactSortedNumbersAsWritten) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case kCases[] = {
      {R"({"b": 1.50, "a": "<x> & y"})", R"({"a":"<x> & y","b":1.50})"},
      {R"({"z": {"y": 1, "x": [3, {"d": 0, "c": 1e+10}]}, "a": null})",
       R"({"a":null,"z":{"x":[3,{"c":1e+10,"d":0}],"y":1}})"},
      {"  {\n  \"path\": \"a.go\",\n  \"n\": -0\n}\n", R"({"n":-0,"path":"a.go"})"},
      {R"([1.0, 2E-3, 123456789012345678901234567890, true, false, null])",
       R"([1.0,2E-3,123456789012345678901234567890,true,false,null])"},
      {R"({"B": 1, "a": 2, "_": 3, "é": 4})", R"({"B":1,"_":3,"a":2,"é":4})"},
      {R"({"k": 1, "k": 2})", R"({"k":2})"},
      {R"("line\nbreak \"quoted\" \/ \u0041 \u00e9 \ud83d\ude00 tab\t")",
       "\"line\\nbreak \\\"quoted\\\" / A é 😀 tab\\t\""},
      {R"("esc \u001b[2J bell \u0007")", R"("esc \u001b[2J bell \u0007")"},
      {R"("lone \ud800 surrogate")", "\"lone \xef\xbf\xbd surrogate\""},
      {"\"raw \xff byte\"", "\"raw \xef\xbf\xbd byte\""},
      {"{}", "{}"},
      {"[ ]", "[]"},
      {"42", "42"},
      {R"({"a":1} trailing garbage)", R"({"a":1})"},
      {R"({"a":1}{"b":2})", R"({"a":1})"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(ReEncodeJson(c.raw), c.want);
  }
}

TEST(ReEncodeJson, InvalidJsonComesBackAsItCame) {
  const std::string kCases[] = {
      "",
      "   ",
      "not json",
      R"({"a": 1,})",
      R"({"a" 1})",
      R"({'a': 1})",
      R"({"a": 01})",
      R"({"a": 1.})",
      R"({"a": .5})",
      R"({"a": tru})",
      "{\"a\": \"raw\ncontrol\"}",
      R"({"a": "\x"})",
      R"({"a": "\u12"})",
      R"({"a": [1, 2)",
      "{\"a\": \"\x1b]52;c;eA==\x07\"",
      std::string(1001, '[') + std::string(1001, ']'),
  };
  for (const std::string& raw : kCases) {
    SCOPED_TRACE(raw.substr(0, 40));
    EXPECT_EQ(ReEncodeJson(raw), raw);
  }
}

TEST(ReEncodeJson, NestingUpToTheLimitStillWorks) {
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_EQ(ReEncodeJson(deep), deep);
}

}  // namespace
}  // namespace nimbrel::console
