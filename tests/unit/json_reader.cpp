// Decoding rules: key matching, nulls, repeats, types, numbers, syntax,
// trailing text and string contents.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <cstdint>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace json = varnodel::json;

namespace {

// Mirrors the instrument message for the reader alone. Errors name the struct and the declared
// JSON key, so a commands1 failure reads SendMSG_BYPC.commands1, and a double is reported as
// float64.
struct SendMSG_BYPC {
  std::string Unixtime1, Commands1, PcMAC, SN, USBPortID, Commands2, CHX, NumChannels, Packagesnum, MType, OV_Mode;
  std::vector<double> Data;
  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("Unixtime1", &SendMSG_BYPC::Unixtime1), json::field("commands1", &SendMSG_BYPC::Commands1),
        json::field("PcMAC", &SendMSG_BYPC::PcMAC), json::field("SN", &SendMSG_BYPC::SN),
        json::field("USBPortID", &SendMSG_BYPC::USBPortID), json::field("commands2", &SendMSG_BYPC::Commands2),
        json::field("CHX", &SendMSG_BYPC::CHX), json::field("NumChannels", &SendMSG_BYPC::NumChannels),
        json::field("Packagesnum", &SendMSG_BYPC::Packagesnum), json::field("MType", &SendMSG_BYPC::MType),
        json::field("OV_Mode", &SendMSG_BYPC::OV_Mode), json::field("Data", &SendMSG_BYPC::Data));
  }
};

// A nested object with an int64 field, used for the path and integer error cases.
struct Postgres {
  std::string Host;
  int64_t Port = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("host", &Postgres::Host), json::field("port", &Postgres::Port));
  }
};

// Covers a nested struct, an int, a bool and a double. In errors the int is reported as int32 and
// the nested struct by its type name, Postgres.
struct Config {
  std::string DBType;
  Postgres Pg;
  int Small = 0;
  bool Flag = false;
  double Ratio = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("db_type", &Config::DBType), json::field("postgres", &Config::Pg),
                           json::field("small", &Config::Small), json::field("flag", &Config::Flag),
                           json::field("ratio", &Config::Ratio));
  }
};

// Two declared keys that differ only in letter case.
struct TwoCase {
  std::string Upper, Lower;
  // Declaration order matters: a key that folds to both names but matches neither exactly goes to
  // the first field, SN.
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("SN", &TwoCase::Upper), json::field("sn", &TwoCase::Lower));
  }
};

// Decodes with decode's default trailing mode into a default Config.
Config decodeConfig(std::string_view text) {
  Config c;
  json::decode(text, c);
  return c;
}

// Returns the exception text, or "no error" when decoding succeeds, so tests can compare whole
// messages; the mode defaults to Ignore.
std::string decodeError(std::string_view text, json::Trailing trailing = json::Trailing::Ignore) {
  SendMSG_BYPC m;
  try {
    json::decode(text, m, trailing);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "no error";
}

// Same as decodeError but for Config with decode's default mode, used for nested paths and number
// errors.
std::string configError(std::string_view text) {
  Config c;
  try {
    json::decode(text, c);
  } catch (const json::DecodeError& e) {
    return e.what();
  }
  return "no error";
}

// Only ASCII letters fold, and escapes in a key are decoded before matching. A key with an extra
// space matches nothing, which leaves SN empty.
TEST(JsonReader, KeyMatching) {
  struct Case {
    const char* text;
    const char* sn;
  } cases[] = {
      {R"({"SN":"a"})", "a"},
      {R"({"sn":"a"})", "a"},
      {R"({"sN":"a"})", "a"},
      {R"({"SN":"a","sn":"b"})", "b"},  // both reach SN; the later wins
      {R"({"sn":"b","SN":"a"})", "a"},
      {R"({"S\u004e":"e"})", "e"},  // escapes are decoded before matching
      {R"({"SN ":"x"})", ""},
      {R"({"ＳＮ":"x"})", ""},  // only ASCII letters fold
  };
  for (const auto& c : cases) {
    SendMSG_BYPC m;
    json::decode(c.text, m);
    EXPECT_EQ(m.SN, c.sn) << c.text;
  }
}

// An exact spelling always goes to its own field, whatever the order. A key with no exact match
// goes to the first declared field it folds to, so sN fills Upper while sn fills Lower.
TEST(JsonReader, ExactMatchPreferredOverCaseFold) {
  struct Case {
    const char* text;
    const char* upper;
    const char* lower;
  } cases[] = {
      {R"({"sn":"l","SN":"u"})", "u", "l"},
      {R"({"SN":"u","sn":"l"})", "u", "l"},
      {R"({"Sn":"x"})", "x", ""},  // no exact match: the first declared field
      {R"({"sN":"x","sn":"y"})", "x", "y"},
  };
  for (const auto& c : cases) {
    TwoCase t;
    json::decode(c.text, t);
    EXPECT_EQ(t.Upper, c.upper) << c.text;
    EXPECT_EQ(t.Lower, c.lower) << c.text;
  }
}

TEST(JsonReader, AbsentKeysAndNullsKeepValues) {
  SendMSG_BYPC m;
  m.SN = "keep";
  m.CHX = "1";
  m.Data = {1, 2};
  // Null on a text field keeps its value, the unknown key's nested value is skipped, and MType is
  // set.
  json::decode(R"({"SN":null,"unknown":{"deep":[1,{"x":null}]},"MType":"3"})", m);
  EXPECT_EQ(m.SN, "keep");
  EXPECT_EQ(m.CHX, "1");
  EXPECT_EQ(m.MType, "3");
  EXPECT_EQ(m.Data, (std::vector<double>{1, 2}));

  // A list is the one kind of field that null empties.
  json::decode(R"({"Data":null})", m);
  EXPECT_TRUE(m.Data.empty());

  Config c;
  c.DBType = "sqlite";
  c.Pg = {"h", 5};
  c.Small = 3;
  c.Flag = true;
  c.Ratio = 0.5;
  // Null keeps every scalar and the whole nested object, host and port included.
  json::decode(R"({"db_type":null,"postgres":null,"small":null,"flag":null,"ratio":null})", c);
  EXPECT_EQ(c.DBType, "sqlite");
  EXPECT_EQ(c.Pg.Host, "h");
  EXPECT_EQ(c.Pg.Port, 5);
  EXPECT_EQ(c.Small, 3);
  EXPECT_TRUE(c.Flag);
  EXPECT_EQ(c.Ratio, 0.5);
}

// A bare null, with white space around it, passes even in whitespace-only mode and touches no
// field.
TEST(JsonReader, TopLevelNullLeavesEverything) {
  SendMSG_BYPC m;
  m.SN = "x";
  m.Data = {1};
  for (const char* text : {"null", "  null  "}) {
    json::decode(text, m, json::Trailing::WhitespaceOnly);
    EXPECT_EQ(m.SN, "x");
    EXPECT_EQ(m.Data.size(), 1u);
  }
}

TEST(JsonReader, RepeatedKeysAndObjects) {
  // A repeated object key decodes into the existing nested value rather than a fresh one, so the
  // second postgres sets port 2 and host h1 stays. DB_TYPE folds onto db_type and wins as the
  // later key.
  const Config c = decodeConfig(
      R"({"db_type":"a","postgres":{"host":"h1","port":1},"DB_TYPE":"b","postgres":{"port":2}})");
  EXPECT_EQ(c.DBType, "b");
  EXPECT_EQ(c.Pg.Host, "h1");  // the second object lacks host
  EXPECT_EQ(c.Pg.Port, 2);

  SendMSG_BYPC m;
  // Lists are replaced in full, both within one text and across texts.
  json::decode(R"({"Data":[1,2,3],"Data":[4]})", m);
  EXPECT_EQ(m.Data, (std::vector<double>{4}));
  json::decode(R"({"Data":[5,6]})", m);  // a later message replaces, never appends
  EXPECT_EQ(m.Data, (std::vector<double>{5, 6}));
}

TEST(JsonReader, ScalarTypes) {
  // -0 is a valid integer and stores 0, and of two flag keys the later one wins.
  const Config c = decodeConfig(R"({"small":-7,"flag":true,"ratio":-2.5e-3,"postgres":{"port":-0}})");
  EXPECT_EQ(c.Small, -7);
  EXPECT_TRUE(c.Flag);
  EXPECT_EQ(c.Ratio, -2.5e-3);
  EXPECT_EQ(c.Pg.Port, 0);
  EXPECT_FALSE(decodeConfig(R"({"flag":true,"flag":false})").Flag);
}

// The literal is named only when the target is numeric and cannot hold the number, as with 1e999.
// The path uses the declared key, so a failure under the key data is reported as Data. A top level
// that is not an object says "value of type" instead of "field".
TEST(JsonReader, WrongTypes) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"commands1":1001})", "json: cannot unmarshal number into field SendMSG_BYPC.commands1 of type string"},
      {R"({"SN":true})", "json: cannot unmarshal bool into field SendMSG_BYPC.SN of type string"},
      {R"({"SN":{"a":1}})", "json: cannot unmarshal object into field SendMSG_BYPC.SN of type string"},
      {R"({"SN":["a"]})", "json: cannot unmarshal array into field SendMSG_BYPC.SN of type string"},
      {R"({"Data":[1,"2"]})", "json: cannot unmarshal string into field SendMSG_BYPC.Data of type float64"},
      {R"({"Data":[[1]]})", "json: cannot unmarshal array into field SendMSG_BYPC.Data of type float64"},
      {R"({"data":{}})", "json: cannot unmarshal object into field SendMSG_BYPC.Data of type []float64"},
      {R"({"Data":"1,2"})", "json: cannot unmarshal string into field SendMSG_BYPC.Data of type []float64"},
      {R"({"Data":[1,1e999]})", "json: cannot unmarshal number 1e999 into field SendMSG_BYPC.Data of type float64"},
      {R"([])", "json: cannot unmarshal array into value of type SendMSG_BYPC"},
      {R"("text")", "json: cannot unmarshal string into value of type SendMSG_BYPC"},
      {R"(12)", "json: cannot unmarshal number into value of type SendMSG_BYPC"},
      {R"(true)", "json: cannot unmarshal bool into value of type SendMSG_BYPC"},
  };
  for (const auto& [text, msg] : cases) EXPECT_EQ(decodeError(text), msg) << text;
}

TEST(JsonReader, NestedFieldPathInErrors) {
  // The path joins declared keys with dots, and the nested type is named by its struct name.
  // Postgres and HOST fold onto postgres and host, and the error shows the declared spelling.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"postgres":{"port":"5432"}})", "json: cannot unmarshal string into field Config.postgres.port of type int64"},
      {R"({"postgres":"x"})", "json: cannot unmarshal string into field Config.postgres of type Postgres"},
      {R"({"Postgres":{"HOST":1}})", "json: cannot unmarshal number into field Config.postgres.host of type string"},
  };
  for (const auto& [text, msg] : cases) EXPECT_EQ(configError(text), msg) << text;
}

// An integer field takes only an integer literal within the int64 range. A fraction or an exponent
// is refused even when the value is whole, as in 5432.0 or 5e3, and so is a quoted number.
TEST(JsonReader, IntegerRules) {
  struct Case {
    const char* port;
    bool ok;
    int64_t value;
  } cases[] = {
      {"5432", true, 5432},
      {"-1", true, -1},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999999", false, 0},
      {"5432.0", false, 0},
      {"5.4e3", false, 0},
      {"5e3", false, 0},
      {"1E2", false, 0},
      {"\"5432\"", false, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"postgres":{"port":)") + c.port + "}}";
    if (c.ok) {
      EXPECT_EQ(decodeConfig(text).Pg.Port, c.value) << text;
    } else {
      EXPECT_THROW(decodeConfig(text), json::DecodeError) << text;
    }
  }
  // Number errors name the number.
  EXPECT_EQ(configError(R"({"postgres":{"port":1.5}})"),
            "json: cannot unmarshal number 1.5 into field Config.postgres.port of type int64");
  // int fields stop at the int range.
  EXPECT_EQ(decodeConfig(R"({"small":2147483647})").Small, 2147483647);
  EXPECT_EQ(decodeConfig(R"({"small":-2147483648})").Small, -2147483648LL);
  // One past the int range fails, and the int field is reported as int32.
  EXPECT_EQ(configError(R"({"small":2147483648})"),
            "json: cannot unmarshal number 2147483648 into field Config.small of type int32");
}

TEST(JsonReader, FloatRules) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"1234.5678", true, 1234.5678},
      {"-0.5", true, -0.5},
      {"0", true, 0},
      {"1e2", true, 100},
      {"1E+2", true, 100},
      {"25e-1", true, 2.5},
      {"1.7976931348623157e308", true, std::numeric_limits<double>::max()},
      {"5e-324", true, 5e-324},
      {"1e-400", true, 0},
      {"0.0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "1",
       true, 0},
      {"1e999", false, 0},
      {"-1e999", false, 0},
      {"1.8e308", false, 0},
      {"123456789e300", true, 123456789e300},
      {"123456789e303", false, 0},
      {"0e999999999999", true, 0},
  };
  for (const auto& c : cases) {
    const std::string text = std::string(R"({"ratio":)") + c.text + "}";
    if (c.ok) {
      EXPECT_EQ(decodeConfig(text).Ratio, c.value) << text;
    } else {
      EXPECT_THROW(decodeConfig(text), json::DecodeError) << text;
    }
  }
  // Underflow keeps the sign.
  EXPECT_TRUE(std::signbit(decodeConfig(R"({"ratio":-1e-400})").Ratio));
}

// The reader's own fast path must agree bit for bit with strtod.
TEST(JsonReader, FloatsMatchStrtod) {
  // The fixed texts sit where rounding is hard: around 2^53, at exact and inexact powers of ten,
  // in long mantissas, and at the smallest subnormal and normal doubles.
  std::vector<std::string> texts = {
      "0.1", "0.30000000000000004", "1234.5678", "-9999.9999", "9007199254740992", "9007199254740993",
      "9007199254740995", "18014398509481985", "1e22", "1e23", "9e22", "4.5e15", "1234567890123456789",
      "12345678901234567890", "1234567890123456789012", "0.1000000000000000055511151231257827",
      "0.000000000000000000001", "4.9406564584124654e-324", "2.2250738585072011e-308",
      "2.2250738585072014e-308", "1.7976931348623157e308", "123.456e-25", "0.0000001234", "7e-22", "7e-23",
  };
  // Seed 1 makes the random texts the same on every run.
  std::mt19937_64 rng(1);
  std::uniform_real_distribution<double> dist(-1e5, 1e5);
  char buf[64];
  for (int i = 0; i < 2000; ++i) {
    const double v = dist(rng);
    for (int precision : {4, 8, 17}) {
      // Each value is written with 4, 8 and 17 decimals, and then once more, scaled by 1e-30, in
      // exponent form.
      std::snprintf(buf, sizeof buf, "%.*f", precision, v);
      texts.emplace_back(buf);
    }
    std::snprintf(buf, sizeof buf, "%.16e", v * 1e-30);
    texts.emplace_back(buf);
  }
  for (const auto& t : texts) {
    // Starts at 1 so that a decode which wrote nothing shows up as a mismatch.
    double got = 1;
    json::decode(t, got);
    // Comparing bit patterns demands exact equality and tells -0 from 0.
    EXPECT_EQ(std::bit_cast<uint64_t>(got), std::bit_cast<uint64_t>(std::strtod(t.c_str(), nullptr))) << t;
  }
}

TEST(JsonReader, SyntaxErrors) {
  // The messages name the offending character, with control and non-ASCII bytes written as \x
  // escapes. In 01 the 0 is read as a complete number, so the 1 is reported as coming after an
  // array element. A byte order mark is refused at the start of a value.
  const std::pair<std::string, std::string> cases[] = {
      {"", "unexpected end of JSON input"},
      {" \n\t ", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {R"({"SN")", "unexpected end of JSON input"},
      {R"({"SN":"abc)", "unexpected end of JSON input"},
      {R"({"Data":[1,2)", "unexpected end of JSON input"},
      {"\xEF\xBB\xBF{}", "invalid character '\\xef' looking for beginning of value"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {R"({"Data":[NaN]})", "invalid character 'N' looking for beginning of value"},
      {R"({"Data":[Infinity]})", "invalid character 'I' looking for beginning of value"},
      {R"({"Data":[+1]})", "invalid character '+' looking for beginning of value"},
      {R"({"Data":[.5]})", "invalid character '.' looking for beginning of value"},
      {R"({"Data":[01]})", "invalid character '1' after array element"},
      {R"({"Data":[1,]})", "invalid character ']' looking for beginning of value"},
      {R"({"Data":[1 2]})", "invalid character '2' after array element"},
      {R"({"Data":[1.]})", "invalid character ']' after decimal point in numeric literal"},
      {R"({"Data":[1e]})", "invalid character ']' in exponent of numeric literal"},
      {R"({"Data":[-]})", "invalid character ']' in numeric literal"},
      {R"({"SN":"a",})", "invalid character '}' looking for beginning of object key string"},
      {R"({'SN':"a"})", "invalid character '\\'' looking for beginning of object key string"},
      {R"({"SN" "a"})", "invalid character '\"' after object key"},
      {R"({"SN":"a" "b":1})", "invalid character '\"' after object key:value pair"},
      {"{\"SN\":\"a\tb\"}", "invalid character '\\x09' in string literal"},
      {"{\"SN\":\"a\nb\"}", "invalid character '\\x0a' in string literal"},
      {R"({"SN":"\x"})", "invalid character 'x' in string escape code"},
      {R"({"SN":"\u12G4"})", "invalid character 'G' in \\u hexadecimal character escape"},
      {R"({"SN":tru})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"SN":nul})", "invalid character '}' in literal null (expecting 'l')"},
      {R"({"SN":"a"} // comment)", "invalid character '/' after top-level value"},
      // Unknown keys are skipped but still checked.
      {R"({"zz":{"a":[1,{"b":tru}]}})", "invalid character '}' in literal true (expecting 'e')"},
      {R"({"zz":"\q"})", "invalid character 'q' in string escape code"},
      {R"({"zz":[1,]})", "invalid character ']' looking for beginning of value"},
      {"/* c */ {}", "invalid character '/' looking for beginning of value"},
      // A wrongly typed value that is itself malformed is a syntax error.
      {R"({"SN":[1,})", "invalid character '}' looking for beginning of value"},
  };
  // Whitespace-only mode is used so that a comment after the value is reported too.
  for (const auto& [text, msg] : cases)
    EXPECT_EQ(decodeError(text, json::Trailing::WhitespaceOnly), msg) << text;
}

TEST(JsonReader, TrailingText) {
  // Ignore mode accepts anything after the first value, even a NUL, a byte order mark or a second
  // object whose SN is never read, so SN stays a. Whitespace-only mode accepts only space, CR, LF
  // and tab.
  struct Case {
    std::string text;
    bool okIgnore;
    bool okWhitespaceOnly;
  } cases[] = {
      {R"({"SN":"a"})", true, true},
      {"{\"SN\":\"a\"} \r\n\t ", true, true},
      {R"({"SN":"a"} x)", true, false},
      {R"({"SN":"a"}{)", true, false},
      {R"({"SN":"a"}{"SN":"b"})", true, false},
      {std::string("{\"SN\":\"a\"}\0", 11), true, false},
      {"{\"SN\":\"a\"}\xEF\xBB\xBF", true, false},
  };
  for (const auto& c : cases) {
    for (auto [mode, ok] : {std::pair{json::Trailing::Ignore, c.okIgnore},
                            std::pair{json::Trailing::WhitespaceOnly, c.okWhitespaceOnly}}) {
      SendMSG_BYPC m;
      if (ok) {
        json::decode(c.text, m, mode);
        EXPECT_EQ(m.SN, "a") << c.text;
      } else {
        EXPECT_THROW(json::decode(c.text, m, mode), json::DecodeError) << c.text;
      }
    }
  }
  EXPECT_EQ(decodeError(R"({"SN":"a"} x)", json::Trailing::WhitespaceOnly),
            "invalid character 'x' after top-level value");
  // Ignore mode never looks past the value, even at a broken number.
  int64_t n = 0;
  // The number 12 is complete when the letters begin, so Ignore mode stores it and stops.
  json::decode("12abc", n);
  EXPECT_EQ(n, 12);
}

TEST(JsonReader, StringContents) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u4E2D")", "\xc3\xa9\xe4\xb8\xad"},
      {R"("\u0000")", std::string("\0", 1)},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\ude00")", "\xef\xbf\xbd"},
      {R"("\ud83dA")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\u0041")", "\xef\xbf\xbd" "A"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\"", "\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80"},
      {"\"<&>\x7f\"", "<&>\x7f"},
      // Invalid UTF-8: one U+FFFD per maximal invalid subsequence.
      {"\"a\xff" "b\"", "a\xef\xbf\xbd" "b"},
      {"\"\xe2\x82" "A\"", "\xef\xbf\xbd" "A"},
      {"\"\xe2\x82\"", "\xef\xbf\xbd"},
      {"\"\xc0\xaf\"", "\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xed\xa0\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf4\x90\x80\x80\"", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\"\xf0\x9f\x98\"", "\xef\xbf\xbd"},
  };
  for (const auto& [text, want] : cases) {
    // Starts non-empty so that the decode must replace the string rather than append to it.
    std::string s = "old";
    json::decode(text, s);
    EXPECT_EQ(s, want) << text;
    // The same text as a key reaches the same field whatever its contents.
    SendMSG_BYPC m;
    json::decode("{\"SN\":" + text + "}", m);
    EXPECT_EQ(m.SN, want) << text;
  }
}

// Decoding into a top-level vector replaces its contents, and null empties it. A null element
// becomes the element type's zero value: "" for strings and 0 for numbers.
TEST(JsonReader, TopLevelContainers) {
  std::vector<int64_t> ints = {9};
  json::decode("[1, -2 ,3]", ints);
  EXPECT_EQ(ints, (std::vector<int64_t>{1, -2, 3}));
  json::decode("null", ints);
  EXPECT_TRUE(ints.empty());

  std::vector<std::string> strs;
  json::decode(R"(["a",null,"c"])", strs);
  EXPECT_EQ(strs, (std::vector<std::string>{"a", "", "c"}));

  std::vector<double> nums;
  json::decode("[1,null,2.5]", nums);
  EXPECT_EQ(nums, (std::vector<double>{1, 0, 2.5}));

  // An object is refused for a vector, and a fraction is refused for an int64 element.
  EXPECT_THROW(json::decode(R"({"a":1})", ints), json::DecodeError);
  EXPECT_THROW(json::decode("[1.5]", ints), json::DecodeError);
}

TEST(JsonReader, NestingDepthIsBounded) {
  // The depth limit applies even inside an unknown key that is being skipped. 100 levels pass, and
  // the key after them is still decoded.
  const std::string deep = "{\"zz\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(decodeError(deep), "exceeded max depth");
  const std::string fine = "{\"zz\":" + std::string(100, '[') + std::string(100, ']') + ",\"SN\":\"x\"}";
  SendMSG_BYPC m;
  json::decode(fine, m);
  EXPECT_EQ(m.SN, "x");
}

TEST(JsonReader, InstrumentMessage) {
  SendMSG_BYPC m;
  // The raw string spans lines, so whitespace-only mode is also exercised on newlines between
  // members.
  json::decode(R"({"Unixtime1":"1700000000","commands1":"1001","PcMAC":"aa:bb","SN":"S1","USBPortID":"3",
    "commands2":"A001","CHX":"1","NumChannels":"2","Packagesnum":"7","MType":"0","OV_Mode":"x",
    "Data":[1234.5678,-1,0,1e-3]})",
               m, json::Trailing::WhitespaceOnly);
  EXPECT_EQ(m.Unixtime1, "1700000000");
  EXPECT_EQ(m.Commands1, "1001");
  EXPECT_EQ(m.PcMAC, "aa:bb");
  EXPECT_EQ(m.SN, "S1");
  EXPECT_EQ(m.USBPortID, "3");
  EXPECT_EQ(m.Commands2, "A001");
  EXPECT_EQ(m.CHX, "1");
  EXPECT_EQ(m.NumChannels, "2");
  EXPECT_EQ(m.Packagesnum, "7");
  EXPECT_EQ(m.MType, "0");
  EXPECT_EQ(m.OV_Mode, "x");
  EXPECT_EQ(m.Data, (std::vector<double>{1234.5678, -1, 0, 1e-3}));
}

}  // namespace
