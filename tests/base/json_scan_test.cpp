#include "base/json_scan.h"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.h"

namespace nimbrel::json {
namespace {

TEST(StringRunEnd, FindsTheFirstStopAtEveryOffset) {
  // Plain bytes around the edges of what ends a run: a space, DEL, bytes with
  // the top bit set, and the neighbours of the quote and the backslash.
  const std::string plain = std::string("a !#[]~\x7f") + "\x80\xff\xc3\xa9";
  const std::string stops = std::string("\"\\\x1f\n") + std::string(1, '\0');
  for (size_t len = 0; len <= 20; ++len) {
    for (size_t at = 0; at <= len; ++at) {
      for (char stop : stops) {
        for (bool highBefore : {false, true}) {
          std::string text;
          for (size_t k = 0; k < len; ++k) text += plain[k % 6];  // ASCII only
          if (highBefore && at > 0) text[at - 1] = '\xc3';
          if (at < len) text[at] = stop;
          // A byte with the top bit after the stop must not count.
          if (at + 1 < len) text[at + 1] = '\xff';
          unsigned char high = 0;
          const char* end = StringRunEnd(text.data(), text.data() + text.size(), high);
          SCOPED_TRACE(testing::Message() << "len " << len << " at " << at << " stop "
                                          << static_cast<int>(stop) << " high " << highBefore);
          EXPECT_EQ(static_cast<size_t>(end - text.data()), at);
          EXPECT_EQ(high >= 0x80, highBefore && at > 0);
        }
      }
    }
  }
  for (char c : plain) {
    unsigned char high = 0;
    const std::string text(9, c);
    EXPECT_EQ(StringRunEnd(text.data(), text.data() + text.size(), high), text.data() + 9)
        << static_cast<int>(c);
    EXPECT_EQ(high >= 0x80, static_cast<unsigned char>(c) >= 0x80);
  }
}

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

TEST(CompactRaw, KeepsNumbersAndOrder) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case kCases[] = {
      {"{ \"z\": 1.50, \"a\" : [1, 2e3] , \"s\": \"a b<\" }",
       "{\"z\":1.50,\"a\":[1,2e3],\"s\":\"a b\\u003c\"}"},
      {R"({"q":"say \"hi\" "})", R"({"q":"say \"hi\" "})"},
      {" 42 ", "42"},
      {R"({"k":1,"k":2})", R"({"k":1,"k":2})"},  // sent as it came
      {R"("\u00e9 \/ \u0000")", "\"\xC3\xA9 / \\u0000\""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(CompactRaw(c.raw).value(), c.want);
  }
}

// What the model once sent must always go back to the server: a value that
// the scanner accepts but a strict peer would refuse is repaired, never
// turned into an error that poisons every later request.
TEST(CompactRaw, RepairsWhatAPeerCouldRefuse) {
  struct Case {
    std::string raw;
    std::string want;
  };
  const Case kCases[] = {
      {R"({"p":"\ud800"})", "{\"p\":\"\xEF\xBF\xBD\"}"},  // lone high surrogate
      {R"({"p":"a\udc00b"})",
       "{\"p\":\"a\xEF\xBF\xBD"
       "b\"}"},  // lone low surrogate
      {R"({"p":"\ud800\u0041"})",
       "{\"p\":\"\xEF\xBF\xBD"
       "A\"}"},                                                            // no low half
      {R"({"p":"\ud83d\ude00"})", "{\"p\":\"\xF0\x9F\x98\x80\"}"},         // a pair stays
      {"{\"p\":\"a\xFF\xC3\"}", "{\"p\":\"a\xEF\xBF\xBD\xEF\xBF\xBD\"}"},  // bad UTF-8
      {"{\"\xFF\":1}", "{\"\xEF\xBF\xBD\":1}"},                            // in a key too
      {R"({"n":1e400,"m":-0.0e-999})", R"({"n":1e400,"m":-0.0e-999})"},    // as written
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    const std::string got = CompactRaw(c.raw).value();
    EXPECT_EQ(got, c.want);
    // The repaired text is what every strict reader accepts.
    EXPECT_TRUE(utf8::Valid(got));
    EXPECT_EQ(CompactRaw(got).value(), got);
  }
}

// A chat chunk may nest 10000 levels; its arguments must still go back.
TEST(CompactRaw, DeepValuesAreSentBackToo) {
  const std::string open(9999, '['), close(9999, ']');
  EXPECT_EQ(CompactRaw(open + "\"\\ud800\"" + close).value(), open + "\"\xEF\xBF\xBD\"" + close);
  EXPECT_EQ(CompactRaw(std::string(10001, '[') + std::string(10001, ']')).error().Message(),
            "exceeded max depth");
}

TEST(CompactRaw, RefusesWhatIsNotJson) {
  struct Case {
    std::string raw;
    std::string err;
  };
  const Case kCases[] = {
      {"", "unexpected end of JSON input"},
      {"  ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"a":1} x)", "invalid character 'x' after top-level value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a":tru})", "invalid character '}' in literal true (expecting 'e')"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    Result<std::string> got = CompactRaw(c.raw);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), c.err);
  }
}

}  // namespace
}  // namespace nimbrel::json
