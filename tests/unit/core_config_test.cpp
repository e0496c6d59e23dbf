/*
 * Checks PostgresConfig::GetDSN, which writes the six fields as space-separated key=value pairs in
 * a fixed order, and maskedDSN, which writes the same string with the password hidden.
 */
#include <gtest/gtest.h>

#include "core/config.h"

namespace varnodel {
namespace {

// Builds a config from positional values so each case fits on one line.
PostgresConfig pg(std::string host, int64_t port, std::string user, std::string pw, std::string db,
                  std::string ssl) {
  PostgresConfig c;
  c.Host = std::move(host);
  c.Port = port;
  c.User = std::move(user);
  c.Password = std::move(pw);
  c.DBName = std::move(db);
  c.SSLMode = std::move(ssl);
  return c;
}

TEST(GetDSN, PlainValuesStayAsConfigured) {
  auto c = pg("127.0.0.1", 5432, "varnodel", "s3cret", "meas", "disable");
  EXPECT_EQ(c.GetDSN(),
            "host=127.0.0.1 port=5432 user=varnodel password=s3cret dbname=meas sslmode=disable");
  // An empty host is written as two single quotes, and a zero port is written as a plain 0.
  EXPECT_EQ(pg("", 0, "u", "p", "d", "disable").GetDSN(),
            "host='' port=0 user=u password=p dbname=d sslmode=disable");
}

// A value is quoted when it is empty or contains a space, tab, single quote or backslash. Inside
// the quotes, quotes and backslashes get a leading backslash. An equals sign alone does not cause
// quoting. Because of the quoting, key=value text inside a password cannot be read as more keys.
TEST(GetDSN, QuotesWhatLibpqWouldMisread) {
  struct Case {
    std::string password;
    std::string written;
  } cases[] = {
      {"", "''"},
      {"two words", "'two words'"},
      {"it's", "'it\\'s'"},
      {"back\\slash", "'back\\\\slash'"},
      {"tab\there", "'tab\there'"},
      // An injected key stays inside the password value.
      {"x sslmode=disable host=evil", "'x sslmode=disable host=evil'"},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    auto cfg = pg("h", 1, "u", c.password, "d", "prefer");
    EXPECT_EQ(cfg.GetDSN(), "host=h port=1 user=u password=" + c.written + " dbname=d sslmode=prefer");
  }
}

// The password is always replaced by eight asterisks, so two configs that differ only in password
// length produce the same masked string.
TEST(GetDSN, MaskHidesPasswordAndItsLength) {
  auto shortPw = pg("h", 5432, "u", "a", "d", "disable");
  auto longPw = pg("h", 5432, "u", "a-much-longer-password", "d", "disable");
  EXPECT_EQ(shortPw.maskedDSN(), longPw.maskedDSN());
  EXPECT_EQ(shortPw.maskedDSN().find("password=a "), std::string::npos);
  EXPECT_EQ(longPw.maskedDSN().find("a-much-longer-password"), std::string::npos);
  EXPECT_EQ(shortPw.maskedDSN(), "host=h port=5432 user=u password=******** dbname=d sslmode=disable");
}

}  // namespace
}  // namespace varnodel
