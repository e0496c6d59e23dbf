/*
 * Table-driven checks of the command-line front end: scanFlags turns argv into an exit decision,
 * an exit status, stderr text and the positional arguments that remain, and saveIntervalFrom reads
 * the save interval from those positional arguments, using a fallback given by the caller.
 */
#include <gtest/gtest.h>

#include "core/cmdline.h"

namespace varnodel {
namespace {

// One expected scan result. The loop compares positional only when exit is false.
struct FlagCase {
  std::vector<std::string> args;
  bool exit;
  int status;
  std::string stderrText;
  std::vector<std::string> positional;
};

// Help flags exit 0 and print only the usage text, whether they have one or two dashes or an
// =value. An unknown name exits 2 and prints an error line before the usage. A third dash or an
// empty name counts as bad syntax.
TEST(FlagScan, Cases) {
  const std::string usage = "Usage of ./varnodel:\n";
  const FlagCase cases[] = {
      {{"./varnodel"}, false, 0, "", {}},
      {{"./varnodel", "t", "7"}, false, 0, "", {"t", "7"}},
      {{"./varnodel", "-h"}, true, 0, usage, {}},
      {{"./varnodel", "--help"}, true, 0, usage, {}},
      {{"./varnodel", "-help=yes"}, true, 0, usage, {}},
      {{"./varnodel", "--h=1", "t"}, true, 0, usage, {}},
      {{"./varnodel", "-x"}, true, 2, "flag provided but not defined: -x\n" + usage, {}},
      {{"./varnodel", "--port=9"}, true, 2, "flag provided but not defined: -port\n" + usage, {}},
      {{"./varnodel", "-5"}, true, 2, "flag provided but not defined: -5\n" + usage, {}},
      {{"./varnodel", "---x"}, true, 2, "bad flag syntax: ---x\n" + usage, {}},
      {{"./varnodel", "-=x"}, true, 2, "bad flag syntax: -=x\n" + usage, {}},
      // The scan stops at the first positional argument, a lone dash, or "--".
      {{"./varnodel", "t", "-h"}, false, 0, "", {"t", "-h"}},
      {{"./varnodel", "-", "-h"}, false, 0, "", {"-", "-h"}},
      {{"./varnodel", "--", "-h", "t"}, false, 0, "", {"-h", "t"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    FlagScan scan = scanFlags(c.args);
    EXPECT_EQ(scan.exit, c.exit);
    EXPECT_EQ(scan.exitStatus, c.status);
    EXPECT_EQ(scan.stderrText, c.stderrText);
    if (!c.exit) {
      EXPECT_EQ(scan.positional, c.positional);
    }
  }
}

// With no positional arguments the result is 5, not the fallback of 3. "t" must come first and be
// lowercase. Its value must be a positive decimal number in range, with at most a leading plus and
// no spaces; otherwise the fallback applies. Arguments after the value are ignored.
TEST(SaveInterval, FollowsTheTRule) {
  struct Case {
    std::vector<std::string> positional;
    long long want;
  } cases[] = {
      {{}, 5},
      {{"t", "7"}, 7},
      {{"t"}, 3},
      {{"t", "0"}, 3},
      {{"t", "-3"}, 3},
      {{"t", "abc"}, 3},
      {{"t", "20000"}, 20000},
      {{"t", "7", "x"}, 7},
      {{"t", "+8"}, 8},
      {{"t", " 8"}, 3},
      {{"t", "8 "}, 3},
      {{"t", "+-8"}, 3},
      {{"t", "99999999999999999999"}, 3},
      {{"t", "-h"}, 3},
      {{"T", "7"}, 5},
      {{"x", "7"}, 5},
      {{"7"}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.positional));
    EXPECT_EQ(saveIntervalFrom(c.positional, 3), c.want);
  }
}

}  // namespace
}  // namespace varnodel
