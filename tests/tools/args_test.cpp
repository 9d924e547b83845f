/*
 * Checks how DecodeArgs fills a record of string, 64-bit integer and boolean fields from JSON
 * text. The success cases show that member names match whatever their letter case, that the last
 * duplicate wins, that null values, unknown members and a top-level null leave fields untouched,
 * and that invalid UTF-8 becomes U+FFFD. The failure cases pin exact "bad arguments: " messages
 * for a wrong top-level type, mismatched field types, fractions and integers outside int64. Each
 * case decodes into a fresh record.
 */
#include "tools/args.h"

#include <gtest/gtest.h>

namespace nimbrel::tools {
namespace {

// The starting values are ones no case writes, so an expectation equal to them shows the field was
// left untouched.
struct fields {
  std::string path = "unset";
  int64_t depth = -7;
  bool all = false;
};

// Decodes raw into a record of each kind of field, or gives the error text.
std::string decodeInto(std::string_view raw, fields& f) {
  Result<void> ok = DecodeArgs(raw, {{"path", &f.path}, {"depth", &f.depth}, {"all", &f.all}});
  // An empty string stands for success, so both outcomes compare as one string.
  return ok ? std::string() : ok.error().Message();
}

TEST(DecodeArgs, ReadsEveryToolsRecordTheSameWay) {
  struct Case {
    std::string raw;
    std::string path;
    int64_t depth;
    bool all;
  };
  // INT64_MIN decodes exactly, while 9223372036854775808, one past INT64_MAX, is refused in the
  // failure cases.
  const Case kCases[] = {
      {R"({"path":"a","depth":2,"all":true})", "a", 2, true},
      {R"({"PATH":"a","Depth":3})", "a", 3, false},                      // letter case aside
      {R"({"path":"a","path":"b"})", "b", -7, false},                    // the last one wins
      {R"({"path":null,"depth":null,"all":null})", "unset", -7, false},  // null changes nothing
      {R"({"other":[1,{}],"path":"a"})", "a", -7, false},                // unknown members ignored
      {"null", "unset", -7, false},
      {"{\"path\":\"a\xFF\"}", "a\xEF\xBF\xBD", -7, false},  // invalid UTF-8
      {R"({"depth":-9223372036854775808})", "unset", INT64_MIN, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    fields f;
    EXPECT_EQ(decodeInto(c.raw, f), "");
    EXPECT_EQ(f.path, c.path);
    EXPECT_EQ(f.depth, c.depth);
    EXPECT_EQ(f.all, c.all);
  }
}

TEST(DecodeArgs, FailuresReadBadArguments) {
  struct Case {
    std::string raw;
    std::string err;
  };
  const Case kCases[] = {
      {"", "bad arguments: unexpected end of JSON input"},
      {R"(["a"])", "bad arguments: cannot unmarshal array into arguments of type object"},
      {R"("a")", "bad arguments: cannot unmarshal string into arguments of type object"},
      {R"({"path":7})",
       "bad arguments: cannot unmarshal number into field \"path\" of type string"},
      {R"({"depth":"2"})",
       "bad arguments: cannot unmarshal string into field \"depth\" of type integer"},
      {R"({"depth":1.5})",
       "bad arguments: cannot unmarshal number 1.5 into field \"depth\" of type integer"},
      // Too large for the field: refused, neither wrapped to -1 nor clamped.
      {R"({"depth":18446744073709551615})",
       "bad arguments: cannot unmarshal number 18446744073709551615 into field \"depth\" of type "
       "integer"},
      {R"({"depth":9223372036854775808})",
       "bad arguments: cannot unmarshal number 9223372036854775808 into field \"depth\" of type "
       "integer"},
      {R"({"all":1})", "bad arguments: cannot unmarshal number into field \"all\" of type boolean"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.raw);
    fields f;
    EXPECT_EQ(decodeInto(c.raw, f), c.err);
  }
  fields f;
  // A truncated object's message is checked only by prefix, because its detail is not fixed by
  // these cases.
  EXPECT_TRUE(decodeInto("{", f).starts_with("bad arguments: ")) << decodeInto("{", f);
}

}  // namespace
}  // namespace nimbrel::tools
