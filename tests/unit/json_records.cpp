// Record declarations: field order, embedding, omission, optionals, maps and
// recursive records, written and read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "json/json.h"

namespace json = varnodel::json;

namespace {

struct Point {
  int64_t Idx = 0;
  std::string Unixtime;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("idx", &Point::Idx), json::field("unixtime", &Point::Unixtime));
  }
};

struct Header {
  std::string SN;
  int64_t BatchCounter = 0;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("sn", &Header::SN), json::field("batch_counter", &Header::BatchCounter));
  }
};

struct Batch {
  std::string Name;
  Header Head;
  std::vector<double> Values;
  std::vector<Point> Points;
  std::optional<std::vector<double>> Maybe;
  std::string Note;
  std::vector<std::string> Tags;
  std::optional<int64_t> Count;
  std::map<std::string, int64_t> Totals;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("name", &Batch::Name), json::embed(&Batch::Head),
                           json::field("values", &Batch::Values), json::field("points", &Batch::Points),
                           json::field("maybe", &Batch::Maybe), json::field("note", &Batch::Note, json::kOmitEmpty),
                           json::field("tags", &Batch::Tags, json::kOmitEmpty),
                           json::field("count", &Batch::Count, json::kOmitEmpty),
                           json::field("totals", &Batch::Totals, json::kOmitEmpty));
  }
};

struct TreeNode {
  std::string Label;
  std::vector<TreeNode> Children;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("label", &TreeNode::Label),
                           json::field("children", &TreeNode::Children, json::kOmitEmpty));
  }
};

// Two levels of embedding.
struct Inner {
  std::string A;
  static constexpr auto jsonFields() { return std::make_tuple(json::field("a", &Inner::A)); }
};
struct Middle {
  Inner In;
  std::string B;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::embed(&Middle::In), json::field("b", &Middle::B));
  }
};
struct Outer {
  std::string C;
  Middle Mid;
  std::string D;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("c", &Outer::C), json::embed(&Outer::Mid), json::field("d", &Outer::D));
  }
};

// Batch has no kOmitEmpty on maybe, so an empty optional still writes a key with null, while note,
// tags, count and totals drop out entirely.
TEST(JsonRecords, EmptyRecordKeepsDeclaredOrderAndEmptyRules) {
  // Plain lists are [] when empty, an absent optional list is null, omitted
  // fields vanish, the embedded record's fields stand in its place.
  EXPECT_EQ(json::encode(Batch{}),
            "{\"name\":\"\",\"sn\":\"\",\"batch_counter\":0,\"values\":[],\"points\":[],\"maybe\":null}\n");
}

// Sets every field so that no key is omitted, which shows the full declared key order, Header's
// keys included.
TEST(JsonRecords, FilledRecord) {
  Batch b;
  b.Name = "n";
  b.Head = {"SN1", 42};
  // The whole double 2 is written as "2", with no decimal point or exponent.
  b.Values = {1.5, 2};
  b.Points = {{1, "100"}, {2, "200"}};
  // An engaged but empty optional list writes [], which is different from the null written for
  // nullopt.
  b.Maybe = std::vector<double>{};
  b.Note = "x";
  b.Tags = {"t"};
  // A zero count is still written, so kOmitEmpty drops only an empty optional, not a zero value.
  b.Count = 0;
  // Inserted out of order on purpose: std::map iterates in key order, so the output lists "a"
  // before "b".
  b.Totals = {{"b", 2}, {"a", 1}};
  EXPECT_EQ(json::encode(b),
            "{\"name\":\"n\",\"sn\":\"SN1\",\"batch_counter\":42,\"values\":[1.5,2],"
            "\"points\":[{\"idx\":1,\"unixtime\":\"100\"},{\"idx\":2,\"unixtime\":\"200\"}],"
            "\"maybe\":[],\"note\":\"x\",\"tags\":[\"t\"],\"count\":0,\"totals\":{\"a\":1,\"b\":2}}\n");

  // Batch has no operator==, so the round trip is checked by encoding the decoded copy and
  // comparing the two texts.
  Batch back;
  json::decode(json::encode(b), back);
  EXPECT_EQ(json::encode(back), json::encode(b));
}

TEST(JsonRecords, OptionalNullVersusEmptyList) {
  const std::pair<std::optional<std::vector<double>>, const char*> cases[] = {
      {std::nullopt, "null\n"},
      {std::vector<double>{}, "[]\n"},
      {std::vector<double>{7}, "[7]\n"},
  };
  for (const auto& [v, text] : cases) EXPECT_EQ(json::encode(v), text);
}

// Keys come out in std::string order, which compares bytes as unsigned char. The empty key sorts
// first, uppercase "B" sorts before lowercase "a", "a" sorts before "aa", and a key whose first
// byte is 0x80 or above sorts last.
TEST(JsonRecords, MapKeysInSortedByteOrder) {
  const std::map<std::string, std::string> m = {
      {"b", "1"}, {"a", "2"}, {"B", "3"}, {"aa", "4"}, {"\xc3\xa9", "5"}, {"", "6"}};
  EXPECT_EQ(json::encode(m), "{\"\":\"6\",\"B\":\"3\",\"a\":\"2\",\"aa\":\"4\",\"b\":\"1\",\"\xc3\xa9\":\"5\"}\n");
}

TEST(JsonRecords, NestedEmbeddingIsFlattened) {
  Outer o{"c", {{"a"}, "b"}, "d"};
  // Mid's fields are spliced in place at both levels, so "a" and "b" sit between "c" and "d" with
  // no nesting.
  EXPECT_EQ(json::encode(o), "{\"c\":\"c\",\"a\":\"a\",\"b\":\"b\",\"d\":\"d\"}\n");

  Outer back;
  // The keys arrive out of declared order, and "D" is uppercase. The test expects "D" to fill the
  // field declared as "d" and each key to land in its field whatever its position.
  json::decode(R"({"D":"4","a":"1","b":"2","c":"3"})", back);
  EXPECT_EQ(back.Mid.In.A, "1");
  EXPECT_EQ(back.Mid.B, "2");
  EXPECT_EQ(back.C, "3");
  EXPECT_EQ(back.D, "4");
}

TEST(JsonRecords, RecursiveTree) {
  // The leaves have empty Children, so kOmitEmpty drops their "children" key, as the expected text
  // shows.
  TreeNode root{"pc", {{"dev", {{"batch", {}}}}, {"dev2", {}}}};
  const std::string text = json::encode(root);
  EXPECT_EQ(text,
            "{\"label\":\"pc\",\"children\":[{\"label\":\"dev\",\"children\":[{\"label\":\"batch\"}]},"
            "{\"label\":\"dev2\"}]}\n");
  TreeNode back;
  // A node with no "children" key decodes to an empty vector, so the re-encoded text at the end
  // matches byte for byte.
  json::decode(text, back);
  ASSERT_EQ(back.Children.size(), 2u);
  ASSERT_EQ(back.Children[0].Children.size(), 1u);
  EXPECT_EQ(back.Children[0].Children[0].Label, "batch");
  EXPECT_EQ(json::encode(back), text);
}

TEST(JsonRecords, ListOfRecordsAtTopLevel) {
  std::vector<Point> pts;
  // Keys missing from an object keep Point's default values, and a null element still adds an
  // entry, filled with a default-constructed Point.
  json::decode(R"([{"idx":3},{"unixtime":"9"},null])", pts);
  ASSERT_EQ(pts.size(), 3u);
  EXPECT_EQ(pts[0].Idx, 3);
  EXPECT_EQ(pts[1].Unixtime, "9");
  EXPECT_EQ(pts[2].Idx, 0);
  // Point declares no kOmitEmpty, so re-encoding writes both keys for every element, defaults
  // included.
  EXPECT_EQ(json::encode(pts), "[{\"idx\":3,\"unixtime\":\"\"},{\"idx\":0,\"unixtime\":\"9\"},{\"idx\":0,\"unixtime\":\"\"}]\n");
}

TEST(JsonRecords, ReadingOptionalsAndMaps) {
  Batch b;
  // "x" appears twice; the expected map holds 3, so the later duplicate wins.
  json::decode(R"({"maybe":[1,2],"count":5,"totals":{"x":1,"y":2,"x":3}})", b);
  ASSERT_TRUE(b.Maybe.has_value());
  EXPECT_EQ(*b.Maybe, (std::vector<double>{1, 2}));
  EXPECT_EQ(b.Count, 5);
  EXPECT_EQ(b.Totals, (std::map<std::string, int64_t>{{"x", 3}, {"y", 2}}));

  // This decodes into the same b. A null empties each optional and clears the map, instead of
  // leaving the values from the previous decode.
  json::decode(R"({"maybe":null,"count":null,"totals":null})", b);
  EXPECT_FALSE(b.Maybe.has_value());
  EXPECT_FALSE(b.Count.has_value());
  EXPECT_TRUE(b.Totals.empty());
}

}  // namespace
