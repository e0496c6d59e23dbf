// Number formatting, escaping and the hand-driven Writer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "json/json.h"

namespace json = varnodel::json;

namespace {

// Drives a fresh Writer directly, so the result has no trailing line feed, unlike encode.
std::string numberText(double v) {
  std::string out;
  json::Writer(out).number(v);
  return out;
}

std::string stringText(std::string_view s) {
  std::string out;
  json::Writer(out).string(s);
  return out;
}

struct FloatCase {
  double value;
  const char* text;
};

TEST(JsonWriter, FloatFormatting) {
  const FloatCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {1e21, "1e+21"},
      {-1e21, "-1e+21"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e300, "1e+300"},
      {0.1, "0.1"},
      {1.0 / 3.0, "0.3333333333333333"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {-std::numeric_limits<double>::max(), "-1.7976931348623157e+308"},
      {123456789012345680000.0, "123456789012345680000"},
      {532.0, "532"},
      {-1234.5678, "-1234.5678"},
      {0.00001, "0.00001"},
      {1.23e-18, "1.23e-18"},
      {2.5e-100, "2.5e-100"},
  };
  for (const auto& c : cases) {
    // Streaming c.value adds the double to the failure message, so a mismatch names the case.
    EXPECT_EQ(numberText(c.value), c.text) << "value " << c.value;
    // Shortest form must still read back to the same bits.
    double back = 0;
    json::decode(c.text, back);
    // -0.0 == 0.0 compares true, so the value check alone would miss a lost sign; signbit catches
    // the "-0" case.
    EXPECT_EQ(std::signbit(back), std::signbit(c.value)) << c.text;
    EXPECT_EQ(back, c.value) << c.text;
  }
}

// Independent reference: the fewest %e digits that read back, laid out by
// the plain/exponent rule.
std::string referenceNumber(double v) {
  char buf[64];
  // Tries 0 to 16 digits after the point (1 to 17 significant digits) and stops at the first %e
  // text that strtod reads back exactly. For example, 0.1 stops at precision 0 with "1e-01".
  for (int precision = 0; precision < 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*e", precision, v);
    if (std::strtod(buf, nullptr) == v) break;
  }
  std::string t = buf;
  std::string sign;
  if (t[0] == '-') {
    sign = "-";
    t.erase(0, 1);
  }
  const size_t e = t.find('e');
  const int exp = std::stoi(t.substr(e + 1));
  // With precision 0 there is no '.' and e is 1, so only the lead digit is taken; otherwise the
  // digits between the '.' and the 'e' are appended.
  std::string digits = t.substr(0, 1) + (e > 1 ? t.substr(2, e - 2) : "");
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  const double a = std::fabs(v);
  if (a == 0) return sign + "0";
  // Outside [1e-6, 1e21), the output takes exponent form with an explicit sign. For example, 1e21
  // gives digits "1", exp 21, and "1e+21".
  if (a < 1e-6 || a >= 1e21) {
    std::string m = digits.substr(0, 1);
    if (digits.size() > 1) m += "." + digits.substr(1);
    return sign + m + "e" + (exp < 0 ? "-" : "+") + std::to_string(std::abs(exp));
  }
  // A negative exponent inside the plain range pads with zeros after "0.". For example, 1e-5 gives
  // "0." + "0000" + "1".
  if (exp < 0) return sign + "0." + std::string(-exp - 1, '0') + digits;
  // Pads with trailing zeros when all digits are integral. For example, 1e20 gives digits "1", exp
  // 20, so "1" is followed by twenty zeros.
  if (static_cast<int>(digits.size()) <= exp + 1) return sign + digits + std::string(exp + 1 - digits.size(), '0');
  // Otherwise the decimal point goes after exp+1 digits. For example, -1234.5678 gives digits
  // "12345678", exp 3, and "-1234.5678".
  return sign + digits.substr(0, exp + 1) + "." + digits.substr(exp + 1);
}

TEST(JsonWriter, FloatsMatchReferenceLayout) {
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<double> values = {100000, 1e-5, 123456, 1e15, 4503599627370496.5, 9007199254740992.0,
                                9007199254740994.0, 1e16, 2e20, 0.000123};
  for (int i = 0; i < 3000; ++i) {
    // A mantissa in [1, 10) scaled by 10^-30 to 10^30 covers both sides of the 1e-6 and 1e21
    // layout thresholds.
    const double v = mantissa(rng) * std::pow(10.0, exponent(rng));
    values.push_back(i % 2 ? -v : v);
    // Rounding to four decimals makes short decimal expansions, and very small magnitudes round to
    // zero, which exercises the "0" path.
    values.push_back(std::round(v * 1e4) / 1e4);
  }
  for (double v : values) EXPECT_EQ(numberText(v), referenceNumber(v)) << v;
}

TEST(JsonWriter, NonFiniteIsAnEncodeError) {
  const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                        -std::numeric_limits<double>::infinity()};
  for (double v : bad) {
    // Each non-finite value must throw from the bare writer, from encode, and from inside a list
    // after a valid element.
    EXPECT_THROW(numberText(v), json::EncodeError);
    EXPECT_THROW(json::encode(v), json::EncodeError);
    EXPECT_THROW(json::encode(std::vector<double>{1.0, v}), json::EncodeError);
  }
}

TEST(JsonWriter, Integers) {
  const std::pair<int64_t, const char*> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {1700000000123, "1700000000123"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : cases) {
    std::string out;
    // The int64 extremes show that integers are written exactly, not through a double.
    json::Writer(out).integer(v);
    EXPECT_EQ(out, text);
    EXPECT_EQ(json::encode(v), std::string(text) + "\n");
  }
}

struct EscapeCase {
  std::string in;
  std::string out;  // without the surrounding quotes
};

TEST(JsonWriter, Escaping) {
  const EscapeCase cases[] = {
      {"plain text 123", "plain text 123"},
      {"<a href=\"x\">&amp;</a>", "\\u003ca href=\\\"x\\\"\\u003e\\u0026amp;\\u003c/a\\u003e"},
      {"back\\slash/", "back\\\\slash/"},
      {"\n\r\t", "\\n\\r\\t"},
      {"\b\f", "\\u0008\\u000c"},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"\x7f", "\x7f"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029"},
      {"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa7", "\xe2\x80\xa7"},  // neighbour of U+2028 stays raw
      // Invalid UTF-8: one \ufffd per maximal invalid subsequence.
      {"a\xff" "b", "a\\ufffdb"},
      {"\x80", "\\ufffd"},
      {"\xe2\x82", "\\ufffd"},
      {"\xe2\x82" "A", "\\ufffdA"},
      {"\xc0\xaf", "\\ufffd\\ufffd"},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"\xf0\x9f\x98", "\\ufffd"},
      {"\xf0\x9f\x98" "<", "\\ufffd\\u003c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringText(c.in), "\"" + c.out + "\"") << "input " << c.in;
  }
}

TEST(JsonWriter, KeysAreEscapedToo) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("a<b");
  w.integer(1);
  w.endObject();
  // Keys pass through the same escaping as string values.
  EXPECT_EQ(out, "{\"a\\u003cb\":1}");
}

// The writer places commas between items and a colon after each key itself. Calls only need to
// follow the nesting order, with each key call directly followed by its value.
TEST(JsonWriter, HandBuiltNesting) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("list");
  w.beginArray();
  w.integer(1);
  w.beginObject();
  w.key("x");
  w.null();
  w.key("y");
  w.beginArray();
  w.endArray();
  w.endObject();
  w.number(2.5);
  w.beginArray();
  w.boolean(true);
  w.boolean(false);
  w.endArray();
  w.endArray();
  w.key("s");
  w.string("t");
  w.key("v");
  // value() writes a whole container in one call, inside a hand-built object.
  w.value(std::vector<std::string>{"a", "b"});
  w.endObject();
  EXPECT_EQ(out, "{\"list\":[1,{\"x\":null,\"y\":[]},2.5,[true,false]],\"s\":\"t\",\"v\":[\"a\",\"b\"]}");
}

TEST(JsonWriter, EncodeAppendsOneLineFeed) {
  EXPECT_EQ(json::encode(std::string("x")), "\"x\"\n");
  EXPECT_EQ(json::encode(std::vector<double>{}), "[]\n");
  // 1e-7 keeps exponent form inside a list, and 3 has no fraction part.
  EXPECT_EQ(json::encode(std::vector<double>{0.5, 1e-7, 3}), "[0.5,1e-7,3]\n");
  EXPECT_EQ(json::encode(true), "true\n");
}

}  // namespace
