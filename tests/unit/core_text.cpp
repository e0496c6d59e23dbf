/*
 * Unit checks for the text helpers: ASCII case-insensitive comparison, trimming of chosen
 * characters, and strict signed 64-bit integer parsing that reports Ok, OutOfRange or Malformed.
 */
#include "core/text.h"

#include <limits>

#include <gtest/gtest.h>

namespace varnodel::text {
namespace {

// Only A to Z and a to z are folded. The bracket pair and the bytes above 0x7F check that no other
// byte is folded.
TEST(Text, IequalsFoldsAsciiLettersOnly) {
  EXPECT_TRUE(iequals("Keep-Alive", "keep-ALIVE"));
  EXPECT_TRUE(iequals("", ""));
  EXPECT_FALSE(iequals("close", "closed"));
  EXPECT_FALSE(iequals("[", "{"));         // 0x5B and 0x7B differ by the case bit
  EXPECT_FALSE(iequals("\xC4", "\xE4"));  // bytes above ASCII are compared as they are
}

// By default only spaces and tabs are trimmed, so newlines stay. A second argument replaces that
// set, which is why the leading tab before SN is kept.
TEST(Text, TrimTakesOnlyTheGivenCharacters) {
  EXPECT_EQ(trim(" \t bytes=0-1 \t"), "bytes=0-1");
  EXPECT_EQ(trim("  \t "), "");
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(trim("\tSN 1 ", " "), "\tSN 1");
  EXPECT_EQ(trim("\n x\n"), "\n x\n");
}

// Leading zeros and one sign are accepted. Whitespace, exponents, hex prefixes and a lone sign are
// Malformed with value 0. An all-digit overflow is OutOfRange and clamps to the nearer limit, so
// 9223372036854775808 gives kMax. Overflowing digits followed by junk are Malformed, so syntax is
// checked before range.
TEST(Text, ParseIntegerOutcomes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  struct Case {
    const char* in;
    ParsedInt::Outcome outcome;
    int64_t value;
  };
  const Case cases[] = {
      {"0", ParsedInt::Ok, 0},
      {"+17", ParsedInt::Ok, 17},
      {"-17", ParsedInt::Ok, -17},
      {"-0", ParsedInt::Ok, 0},
      {"0007", ParsedInt::Ok, 7},
      {"9223372036854775807", ParsedInt::Ok, kMax},
      {"-9223372036854775808", ParsedInt::Ok, kMin},
      {"9223372036854775808", ParsedInt::OutOfRange, kMax},
      {"-9223372036854775809", ParsedInt::OutOfRange, kMin},
      {"99999999999999999999999", ParsedInt::OutOfRange, kMax},
      {"", ParsedInt::Malformed, 0},
      {"+", ParsedInt::Malformed, 0},
      {"-", ParsedInt::Malformed, 0},
      {"+-5", ParsedInt::Malformed, 0},
      {"--5", ParsedInt::Malformed, 0},
      {" 5", ParsedInt::Malformed, 0},
      {"5 ", ParsedInt::Malformed, 0},
      {"1e3", ParsedInt::Malformed, 0},
      {"0x10", ParsedInt::Malformed, 0},
      {"99999999999999999999x", ParsedInt::Malformed, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    const ParsedInt p = parseInteger(c.in);
    EXPECT_EQ(p.outcome, c.outcome);
    EXPECT_EQ(p.value, c.value);
  }
}

}  // namespace
}  // namespace varnodel::text
