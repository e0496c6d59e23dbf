/*
 * Checks three storage helpers. rebindQuery turns each ? into $1, $2, … for Postgres and leaves
 * SQLite text unchanged. paramList builds a placeholder list in each dialect's form. CancelToken
 * keeps its first reason and counts a past deadline as cancellation.
 */
#include <gtest/gtest.h>

#include "storage/database.h"

namespace varnodel::storage {
namespace {

struct RebindCase {
  const char* sql;
  const char* postgres;
};

TEST(RebindQuery, NumbersQuestionMarksLeftToRightOnPostgres) {
  // The eleven-marker case shows numbering goes past one digit. The quoted and commented cases
  // show every ? in the raw text is counted by position.
  const RebindCase cases[] = {
      {"SELECT 1", "SELECT 1"},
      {"", ""},
      {"INSERT INTO t (a, b, c) VALUES (?, ?, ?)", "INSERT INTO t (a, b, c) VALUES ($1, $2, $3)"},
      {"?", "$1"},
      {"??", "$1$2"},
      {"WHERE batch_counter IN (?,?,?,?,?,?,?,?,?,?,?)",
       "WHERE batch_counter IN ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11)"},
      // Purely textual: quoted literals and comments are not spared.
      {"SELECT '?' -- why?\n, ?", "SELECT '$1' -- why$2\n, $3"},
      // Already numbered markers pass through untouched.
      {"IN ($1,$2,$3)", "IN ($1,$2,$3)"},
      {"名前 = ? AND 别名 = ?", "名前 = $1 AND 别名 = $2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(rebindQuery(Dialect::Postgres, c.sql), c.postgres);
    // Each case also checks that SQLite text comes back unchanged, with its ? markers kept.
    EXPECT_EQ(rebindQuery(Dialect::SQLite, c.sql), c.sql);
  }
}

TEST(ParamList, NumberedInEachDialectsForm) {
  // Numbering starts at the given index: start 4 with count 3 gives $4 to $6. A count of zero
  // gives the empty string.
  EXPECT_EQ(paramList(Dialect::Postgres, 4, 3), "$4, $5, $6");
  EXPECT_EQ(paramList(Dialect::SQLite, 4, 3), "?, ?, ?");
  EXPECT_EQ(paramList(Dialect::SQLite, 1, 1), "?");
  EXPECT_EQ(paramList(Dialect::Postgres, 1, 0), "");
}

TEST(CancelToken, FirstReasonWinsAndDeadlineCounts) {
  CancelToken plain;
  EXPECT_FALSE(plain.done());
  EXPECT_EQ(plain.reason(), std::nullopt);
  plain.cancel("client went away");
  plain.cancel("second reason");
  EXPECT_TRUE(plain.done());
  EXPECT_EQ(plain.reason(), "client went away");

  // A negative timeout puts the deadline in the past at construction, so done() holds at once and
  // a later cancel cannot replace the deadline reason.
  CancelToken expired(std::chrono::milliseconds(-1));
  EXPECT_TRUE(expired.done());
  EXPECT_EQ(expired.reason(), "context deadline exceeded");
  expired.cancel("context canceled");
  EXPECT_EQ(expired.reason(), "context deadline exceeded");

  CancelToken later(std::chrono::hours(1));
  EXPECT_FALSE(later.done());
  int calls = 0;
  later.setInterrupter([&] { ++calls; });
  // cancel() with no argument runs the interrupter exactly once and records "context canceled".
  later.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(later.reason(), "context canceled");
}

}  // namespace
}  // namespace varnodel::storage
