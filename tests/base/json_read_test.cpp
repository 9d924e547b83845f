#include "base/json_read.h"

#include <gtest/gtest.h>

namespace nimbrel::json {
namespace {

Ordered parsed(std::string_view text) { return ParseDocument(text).value(); }

TEST(JsonRead, KeysMatchFieldsWithoutRegardToCase) {
  struct Case {
    std::string key;
    std::string_view field;
    bool want;
  };
  const Case kCases[] = {
      {"ctx_size", "ctx_size", true},
      {"CTX_Size", "ctx_size", true},
      {"\xE2\x84\xAA"
       "ind",
       "kind", true},  // KELVIN SIGN
      {"ba\xC5\xBF"
       "e",
       "base", true},  // LATIN SMALL LETTER LONG S
      {"ctx_size ", "ctx_size", false},
      {"ctx_siz", "ctx_size", false},
      {"\xC3\xA9", "e", false},
      {"", "e", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(KeyMatches(c.key, c.field), c.want);
  }
}

// One overflow rule: a number that does not fit is refused with its written
// form; nothing is wrapped (2^64-1 must not read as -1) or clamped.
TEST(JsonRead, IntegersFitOrFail) {
  struct Case {
    std::string value;
    int64_t want;  // when err is empty
    std::string err;
  };
  const Case kCases[] = {
      {"0", 0, ""},
      {"-1", -1, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"null", 7, ""},  // left as it was
      {"9223372036854775808", 0,
       "cannot unmarshal number 9223372036854775808 into \"n\" of type int64"},
      {"18446744073709551615", 0,
       "cannot unmarshal number 18446744073709551615 into \"n\" of type int64"},
      {"1.5", 0, "cannot unmarshal number 1.5 into \"n\" of type int64"},
      {"\"5\"", 0, "cannot unmarshal string into \"n\" of type int64"},
      {"true", 0, "cannot unmarshal bool into \"n\" of type int64"},
      {"[1]", 0, "cannot unmarshal array into \"n\" of type int64"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.value);
    int64_t got = 7;
    Result<void> ok = DecodeInt64(parsed(c.value), "\"n\"", got);
    if (c.err.empty()) {
      ASSERT_TRUE(ok) << ok.error().Message();
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_FALSE(ok);
      EXPECT_EQ(ok.error().Message(), c.err);
      EXPECT_EQ(got, 7);
    }
  }
}

TEST(JsonRead, WrongTypesNameTheKindOnly) {
  std::string s = "kept";
  bool b = true;
  EXPECT_EQ(DecodeString(parsed("12.5"), "field \"p\"", s).error().Message(),
            "cannot unmarshal number into field \"p\" of type string");
  EXPECT_EQ(DecodeBool(parsed("{}"), "field \"all\"", "boolean", b).error().Message(),
            "cannot unmarshal object into field \"all\" of type boolean");
  EXPECT_EQ(ExpectObject(parsed("[]"), "arguments", "object").error().Message(),
            "cannot unmarshal array into arguments of type object");
  EXPECT_TRUE(DecodeString(parsed("null"), "x", s));
  EXPECT_EQ(s, "kept");
  EXPECT_TRUE(b);
}

TEST(JsonRead, DocumentsAndFirstValues) {
  EXPECT_EQ(ParseDocument("").error().Message(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseDocument("{} {}"));
  EXPECT_EQ(parsed("{\"a\":\"x\xFFy\"}")["a"], "x\xEF\xBF\xBDy");
  // The first value is read; what follows it is not.
  EXPECT_EQ(ParseFirstValue("{\"a\":1} trailing").value()["a"], 1);
  EXPECT_EQ(ParseFirstValue(" \n").error().Message(), "unexpected end of JSON input");
  EXPECT_FALSE(ParseFirstValue("{\"a\":"));
}

}  // namespace
}  // namespace nimbrel::json
