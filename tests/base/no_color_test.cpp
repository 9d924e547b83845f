#include "base/no_color.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>

namespace nimbrel {
namespace {

// Colour changes go, every other sequence stays, whatever the chunking.
TEST(NoColorBuf, DropsOnlyColourChangesAtAnySplit) {
  const std::string in = "a\x1b[1mb\x1b[38;5;215mc\x1b[0m\x1b[2Kd\x1b[3Ae\x1b]8;;x\x1b\\f\x1b[m";
  const std::string want = "abc\x1b[2Kd\x1b[3Ae\x1b]8;;x\x1b\\f";
  for (size_t cut = 0; cut <= in.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::ostringstream sink;
    NoColorBuf buf(sink.rdbuf());
    std::ostream out(&buf);
    out << in.substr(0, cut);
    out.flush();
    out << in.substr(cut);
    out.flush();
    EXPECT_EQ(sink.str(), want);
  }
}

}  // namespace
}  // namespace nimbrel
