// The instrument message: time stamp parsing, decoding rules, reply formats.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/logger.h"
#include "ingestion/instrument_message.h"

using namespace varnodel::ingestion;
namespace json = varnodel::json;

namespace {

// parseUnixtime returns these int64 limits, instead of failing, for digit strings beyond either
// end of the range; the clamped rows below expect them.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// The accepted form is an optional single sign followed by ASCII digits, with leading zeros
// allowed. Empty text, a bare sign, spaces, a point, an exponent, hex, underscores or non-ASCII
// digits all give 0. Because "0" also gives 0, a caller cannot tell zero from rejected text by the
// result alone. The last row shows the whole text is checked before overflow clamps: twenty digits
// followed by an x give 0, not kMax.
TEST(ParseUnixtime, Table) {
  struct Case {
    const char* text;
    int64_t want;
  };
  const Case cases[] = {
      {"1700000000123", 1700000000123},
      {"0", 0},
      {"+42", 42},
      {"-42", -42},
      {"007", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"9223372036854775808", kMax},    // one beyond: clamped
      {"-9223372036854775809", kMin},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", kMin},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.5", 0},
      {"17e9", 0},
      {"0x1F", 0},
      {"1_000", 0},
      {"١٢", 0},  // non-ASCII digits
      {"99999999999999999999x", 0},  // overflow first, junk later: still no number
  };
  // The text is printed in quotes so that empty and space-only cases stay visible in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(parseUnixtime(c.text), c.want) << '"' << c.text << '"';
}

// Decodes into a default record, so fields whose keys are absent stay empty. The value
// decodeMessage returns, which tells which fields were set, is dropped here.
SendMSG_BYPC decoded(const std::string& text) {
  SendMSG_BYPC m;
  decodeMessage(text, m);
  return m;
}

// The JSON keys commands1 and commands2 fill the members Commands1 and Commands2. Data takes
// integer, fraction and exponent forms, so -3e2 arrives as -300.
TEST(DecodeMessage, AllKeysInDeclaredFields) {
  auto m = decoded(
      R"({"Unixtime1":"17","commands1":"1001","PcMAC":"pc","SN":"sn1","USBPortID":"u",)"
      R"("commands2":"A001","CHX":"1","NumChannels":"2","Packagesnum":"3","MType":"0",)"
      R"("OV_Mode":"ov","Data":[1,2.5,-3e2]})");
  EXPECT_EQ(m.Unixtime1, "17");
  EXPECT_EQ(m.Commands1, "1001");
  EXPECT_EQ(m.PcMAC, "pc");
  EXPECT_EQ(m.SN, "sn1");
  EXPECT_EQ(m.USBPortID, "u");
  EXPECT_EQ(m.Commands2, "A001");
  EXPECT_EQ(m.CHX, "1");
  EXPECT_EQ(m.NumChannels, "2");
  EXPECT_EQ(m.Packagesnum, "3");
  EXPECT_EQ(m.MType, "0");
  EXPECT_EQ(m.OV_Mode, "ov");
  EXPECT_EQ(m.Data, (std::vector<double>{1, 2.5, -300}));
}

// Keys match whatever their ASCII letter case, so two spellings of one key reach the same field
// and their order in the text decides the result.
TEST(DecodeMessage, KeysMatchWithoutCaseExactPreferred) {
  EXPECT_EQ(decoded(R"({"COMMANDS1":"1001"})").Commands1, "1001");
  EXPECT_EQ(decoded(R"({"sn":"a"})").SN, "a");
  EXPECT_EQ(decoded(R"({"ov_mode":"x","data":[4]})").OV_Mode, "x");
  EXPECT_EQ(decoded(R"({"data":[4]})").Data, std::vector<double>{4});
  // Both spellings fill the same field; the later one stays.
  EXPECT_EQ(decoded(R"({"SN":"exact","sn":"folded"})").SN, "folded");
  EXPECT_EQ(decoded(R"({"sn":"folded","SN":"exact"})").SN, "exact");
  // Unknown keys are skipped whatever they hold.
  EXPECT_EQ(decoded(R"({"other":{"a":[1,{"b":null}]},"SN":"s"})").SN, "s");
}

// One record is decoded into again and again, as the connection keeps it, and each message
// overwrites only what it names.
TEST(DecodeMessage, AbsentAndNullKeepEarlierValuesButNullEmptiesData) {
  SendMSG_BYPC m;
  decodeMessage(R"({"SN":"a","CHX":"1","Data":[1,2]})", m);
  // CHX null keeps "1", and the absent SN and Data keep their values, while MType is replaced.
  decodeMessage(R"({"CHX":null,"MType":"3"})", m);
  EXPECT_EQ(m.SN, "a");
  EXPECT_EQ(m.CHX, "1");
  EXPECT_EQ(m.MType, "3");
  EXPECT_EQ(m.Data, (std::vector<double>{1, 2}));
  // Null on the list field clears it, unlike null on a text field.
  decodeMessage(R"({"Data":null})", m);
  EXPECT_TRUE(m.Data.empty());
  EXPECT_EQ(m.SN, "a");
  // A bare null, with or without white space around it, is accepted and changes nothing.
  decodeMessage("null", m);
  decodeMessage(" \n null \t", m);
  EXPECT_EQ(m.SN, "a");
  // A shorter list replaces the whole earlier list.
  decodeMessage(R"({"Data":[1,2,3]})", m);
  decodeMessage(R"({"Data":[9]})", m);
  EXPECT_EQ(m.Data, std::vector<double>{9});
}

// The connection decodes each message once and hands the snapshot the fields
// it set; the snapshot must end up as if the message had been decoded into it.
TEST(DecodeMessage, ApplyingGivesWhatDecodingIntoTheRecordGives) {
  // Each text aims at one merge rule. Text 3 sets SN to b and its later null keeps b. Text 4 nulls
  // SN and then sets c through the folded key. Text 5 sets Data and then clears it through "data".
  // Text 8 ignores the Data nested inside an unknown key.
  const char* sequence[] = {
      R"({"SN":"a","CHX":"1","Data":[1,2],"MType":"3"})",
      R"({"CHX":null,"MType":"0"})",
      R"({"SN":"b","SN":null})",
      R"({"SN":null,"sn":"c"})",
      R"({"Data":[5],"data":null})",
      R"({"Data":[7,8,9]})",
      R"({"Data":null})",
      R"({"data":[4],"ov_mode":"x","Other":{"Data":[1]}})",
      "null",
      "{}",
      R"({"Unixtime1":"1700000000000","commands1":"1001","commands2":"A001","PcMAC":"m","USBPortID":"u",)"
      R"("NumChannels":"2","Packagesnum":"16","OV_Mode":"0"})",
  };
  // Both records start with non-default SN and Data, so applyMessage must leave fields a message
  // does not name untouched rather than reset them.
  SendMSG_BYPC decodedInto;
  decodedInto.SN = "prior";
  decodedInto.Data = {-1};
  SendMSG_BYPC applied = decodedInto;
  for (const char* text : sequence) {
    SCOPED_TRACE(text);
    decodeMessage(text, decodedInto);
    SendMSG_BYPC fresh;
    // fresh is new each round, so only the returned set value tells applyMessage which fields to
    // copy, including a Data cleared by null.
    const uint64_t set = decodeMessage(text, fresh);
    applyMessage(fresh, set, applied);
    // Comparing the JSON encodings covers every field at once.
    EXPECT_EQ(json::encode(applied), json::encode(decodedInto));
  }
  // SN ends at c from text 4, and OV_Mode ends at 0 from the last text. Data ends at [4] from text
  // 8, because "null" and "{}" change nothing.
  EXPECT_EQ(applied.SN, "c");
  EXPECT_EQ(applied.OV_Mode, "0");
  EXPECT_EQ(applied.Data, std::vector<double>{4});
}

// The live records keep only the values the live view can show.
TEST(ApplyMessage, KeepsNoMoreValuesThanAskedFor) {
  // The fourth argument, 2, caps how many Data values the record keeps.
  SendMSG_BYPC record;
  auto apply = [&record](std::string_view text) {
    SendMSG_BYPC fresh;
    const uint64_t set = decodeMessage(text, fresh);
    applyMessage(fresh, set, record, 2);
  };
  // Four values arrive and only the first two are kept.
  apply(R"({"SN":"a","Data":[1,2,3,4]})");
  EXPECT_EQ(record.Data, (std::vector<double>{1, 2}));
  // A message without Data leaves the kept list alone.
  apply(R"({"SN":"b"})");
  EXPECT_EQ(record.SN, "b");
  EXPECT_EQ(record.Data, (std::vector<double>{1, 2}));
  // A shorter list still replaces the kept list, and null then empties it.
  apply(R"({"Data":[9]})");
  EXPECT_EQ(record.Data, std::vector<double>{9});
  apply(R"({"Data":null})");
  EXPECT_TRUE(record.Data.empty());
}

// decodeMessage throws json::DecodeError in each of these cases: no value at all, anything but
// white space after the value, or a top level other than an object or null. It also throws for a
// non-string in a text field, a Data that is not an array of numbers, or numbers too large for a
// double. Leading zeros, NaN, single quotes and a trailing comma are refused as well. The command
// code sent as the bare number 1001 is refused too.
TEST(DecodeMessage, RejectedMessages) {
  const char* bad[] = {
      "",
      "   ",
      "{",
      R"({"SN":"a"} x)",
      R"({"SN":"a"}{})",
      R"({"SN":"a"} null)",
      "null null",
      R"("text")",
      "[]",
      "1001",
      "true",
      R"({"commands1":1001})",
      R"({"SN":true})",
      R"({"SN":["a"]})",
      R"({"SN":{}})",
      R"({"Data":"1,2"})",
      R"({"Data":{}})",
      R"({"Data":[1,"2"]})",
      R"({"Data":[1,[2]]})",
      R"({"Data":[true]})",
      R"({"Data":[1e400]})",
      R"({"Data":[-1e400]})",
      R"({"Data":[01]})",
      R"({"Data":[NaN]})",
      R"({'SN':'a'})",
      R"({"SN":"a",})",
  };
  for (const char* text : bad) {
    SendMSG_BYPC m;
    EXPECT_THROW(decodeMessage(text, m), json::DecodeError) << text;
  }
}

// Space, CR, LF and tab are allowed before and after the value and around the colon.
TEST(DecodeMessage, WhiteSpaceAroundTheValueIsAccepted) {
  EXPECT_EQ(decoded(" \r\n\t{\"SN\" : \"a\" }\r\n ").SN, "a");
}

// Null inside the list becomes 0 and keeps its place, while null for the whole list empties it.
TEST(DecodeMessage, NullInsideDataIsZero) {
  EXPECT_EQ(decoded(R"({"Data":[1,null,3]})").Data, (std::vector<double>{1, 0, 3}));
}

// The ack is 1001, a comma and the time. The axis request and the echo put a space and a comma
// after their number. The echo then appends the received text unchanged, including its own leading
// space.
TEST(Replies, Formats) {
  EXPECT_EQ(ackReply(1700000000123), "1001,1700000000123");
  EXPECT_EQ(axisRequestReply(5), "3001,5 ,");
  EXPECT_EQ(echoReply(12, R"( {"commands1" : "2001"} )"), R"(2001,12 , {"commands1" : "2001"} )");
  EXPECT_EQ(echoReply(12, ""), "2001,12 ,");
  // Bytes are echoed as received, invalid UTF-8 and NUL included.
  const std::string raw("{\"x\":\"\xff\0\"}", 10);
  EXPECT_EQ(echoReply(1, raw), std::string("2001,1 ,") + raw);
}

TEST(Replies, CarryTheCurrentClock) {
  // Each reply reads the clock when it is built: the value lies between two
  // readings taken around it.
  auto between = [](auto build, const std::string& prefix, const std::string& suffix) {
    const int64_t before = varnodel::timeNow_13_int64();
    const std::string reply = build();
    const int64_t after = varnodel::timeNow_13_int64();
    ASSERT_EQ(reply.compare(0, prefix.size(), prefix), 0) << reply;
    // Keeps the suffix extraction from starting before the beginning of a reply that is too short.
    ASSERT_GE(reply.size(), prefix.size() + suffix.size());
    ASSERT_EQ(reply.substr(reply.size() - suffix.size()), suffix) << reply;
    const std::string digits = reply.substr(prefix.size(), reply.size() - prefix.size() - suffix.size());
    ASSERT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << reply;
    ASSERT_NE(digits[0], '0');
    const int64_t ms = std::stoll(digits);
    EXPECT_GE(ms, before);
    EXPECT_LE(ms, after);
  };
  // The overloads called without a number fill that place from the clock themselves.
  between([] { return ackReply(); }, "1001,", "");
  between([] { return axisRequestReply(); }, "3001,", " ,");
  between([] { return echoReply("abc"); }, "2001,", " ,abc");
}

}  // namespace
