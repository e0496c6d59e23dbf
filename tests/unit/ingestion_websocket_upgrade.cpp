// Upgrade checks of /socket: which refusal a request meets first, the origin
// rule and the handshake key.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ingestion/websocket_upgrade.h"

using namespace varnodel::ingestion;
namespace bhttp = boost::beast::http;

namespace {

// A well-formed handshake key; the default request carries it, and the key test accepts it.
constexpr const char* kKey = "dGhlIHNhbXBsZSBub25jZQ==";

// A valid upgrade request with `changes` applied: a header set to a value, or
// removed when the value is nullopt.
varnodel::http::Request upgradeRequest(std::vector<std::pair<std::string, std::optional<std::string>>> changes = {},
                                       bhttp::verb method = bhttp::verb::get) {
  // Starts from a GET request that passes every check and carries no Origin header; the changes
  // are applied afterwards, in order.
  varnodel::http::Request req;
  req.msg.method(method);
  req.msg.target("/socket");
  req.msg.version(11);
  req.msg.set("Host", "127.0.0.1:8010");
  req.msg.set("Connection", "Upgrade");
  req.msg.set("Upgrade", "websocket");
  req.msg.set("Sec-WebSocket-Version", "13");
  req.msg.set("Sec-WebSocket-Key", kKey);
  for (auto& [name, value] : changes) {
    // set replaces every existing line of that header, and erase removes them all.
    if (value)
      req.msg.set(name, *value);
    else
      req.msg.erase(name);
  }
  return req;
}

// Gives the refusal status, or nullopt when the request is accepted, and requires every refusal to
// carry a reason.
std::optional<unsigned> refusal(const varnodel::http::Request& req) {
  auto r = checkUpgrade(req);
  if (!r) return std::nullopt;
  EXPECT_FALSE(r->reason.empty());
  return r->status;
}

TEST(CheckUpgrade, AcceptsAValidRequest) { EXPECT_EQ(refusal(upgradeRequest()), std::nullopt); }

TEST(CheckUpgrade, SingleFaults) {
  struct Case {
    std::vector<std::pair<std::string, std::optional<std::string>>> changes;
    unsigned status;
  };
  // Broken Connection, Upgrade, version or key headers give 400. An Origin whose host part differs
  // from the Host header in name or port, or the literal null, gives 403. A POST gives 405.
  const Case cases[] = {
      {{{"Connection", std::nullopt}}, 400},
      {{{"Connection", "keep-alive"}}, 400},
      {{{"Upgrade", std::nullopt}}, 400},
      {{{"Upgrade", "h2c"}}, 400},
      {{{"Sec-WebSocket-Version", std::nullopt}}, 400},
      {{{"Sec-WebSocket-Version", "8"}}, 400},
      {{{"Origin", "http://evil.example:8010"}}, 403},
      {{{"Origin", "http://127.0.0.1:9999"}}, 403},
      {{{"Origin", "null"}}, 403},
      {{{"Sec-WebSocket-Key", std::nullopt}}, 400},
      {{{"Sec-WebSocket-Key", ""}}, 400},
      {{{"Sec-WebSocket-Key", "c2hvcnQ="}}, 400},
      {{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ"}}, 400},
      {{{"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25j*Q=="}}, 400},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(upgradeRequest(c.changes)), c.status) << c.changes[0].first;
  EXPECT_EQ(refusal(upgradeRequest({}, bhttp::verb::post)), 405u);
}

TEST(CheckUpgrade, RefusalsComeInTheirOrder) {
  // Each row breaks everything from its own check on; the earliest wins.
  const auto post = bhttp::verb::post;
  // These rows show the order of the checks: Connection, Upgrade, method, version, Origin, key.
  // For example, the last row has a wrong Origin and no key, and it gets 403 because Origin is
  // checked first.
  EXPECT_EQ(refusal(upgradeRequest({{"Connection", "close"}, {"Sec-WebSocket-Version", "8"}}, post)), 400u);
  EXPECT_EQ(refusal(upgradeRequest({{"Upgrade", std::nullopt}, {"Origin", "http://x"}}, post)), 400u);
  EXPECT_EQ(refusal(upgradeRequest({{"Sec-WebSocket-Version", "8"}, {"Origin", "http://x"}}, post)), 405u);
  EXPECT_EQ(refusal(upgradeRequest({{"Sec-WebSocket-Version", "8"}, {"Origin", "http://x"},
                                    {"Sec-WebSocket-Key", std::nullopt}})),
            400u);
  EXPECT_EQ(refusal(upgradeRequest({{"Origin", "http://x"}, {"Sec-WebSocket-Key", std::nullopt}})), 403u);
}

// Each header is read as a comma list whose tokens are trimmed and compared without case, and a
// token must match whole. So upgraded, websockets and 130 are refused, while a version list that
// holds 13 is accepted.
TEST(CheckUpgrade, TokensAreListsWithoutCase) {
  struct Case {
    const char* connection;
    const char* upgrade;
    const char* version;
    bool ok;
  };
  const Case cases[] = {
      {"keep-alive, Upgrade", "websocket", "13", true},
      {"UPGRADE", "WebSocket", "13", true},
      {"keep-alive,upgrade ", " websocket , h2c", "8, 13", true},
      {"upgraded", "websocket", "13", false},
      {"upgrade", "websockets", "13", false},
      {"upgrade", "websocket", "130", false},
  };
  for (const auto& c : cases) {
    auto req = upgradeRequest({{"Connection", c.connection}, {"Upgrade", c.upgrade}, {"Sec-WebSocket-Version", c.version}});
    // checkUpgrade returns nothing when it accepts, so its negation is the ok flag.
    EXPECT_EQ(!checkUpgrade(req), c.ok) << c.connection << " / " << c.upgrade << " / " << c.version;
  }
  // Tokens may come on a second header line.
  auto req = upgradeRequest({{"Connection", "keep-alive"}});
  // insert adds a second Connection line instead of replacing the first, and the Upgrade token on
  // that line is still found.
  req.msg.insert("Connection", "Upgrade");
  EXPECT_FALSE(checkUpgrade(req));
}

// originHost drops the scheme, user info, path, query and fragment. It keeps the port and the
// bracketed IPv6 form as written, and returns empty when there is no host after a scheme
// separator.
TEST(Origin, HostPart) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://127.0.0.1:8010", "127.0.0.1:8010"},
      {"https://Example.COM/path?q#f", "Example.COM"},
      {"http://user:pw@host:1/x", "host:1"},
      {"http://[::1]:8010", "[::1]:8010"},
      {"null", ""},
      {"file://", ""},
      {"", ""},
  };
  for (auto [origin, host] : cases) EXPECT_EQ(originHost(origin), host) << origin;
}

// Host names compare without case, but the port must be present and equal. For an empty Origin,
// the result follows the boolean argument.
TEST(Origin, Rule) {
  EXPECT_TRUE(originAllowed("", false, "anything"));
  EXPECT_TRUE(originAllowed("http://LocalHost:8010", true, "localhost:8010"));
  EXPECT_TRUE(originAllowed("https://localhost:8010/", true, "LOCALHOST:8010"));
  EXPECT_FALSE(originAllowed("http://localhost", true, "localhost:8010"));
  EXPECT_FALSE(originAllowed("http://localhost:8011", true, "localhost:8010"));
  EXPECT_FALSE(originAllowed("", true, "localhost:8010"));
}

// A valid key is 24 standard base64 characters ending in two padding signs, which encodes 16
// bytes. Other lengths, one or three padding signs, and characters outside the standard alphabet
// are refused.
TEST(HandshakeKey, Validity) {
  const std::pair<const char*, bool> cases[] = {
      {kKey, true},
      {"AAAAAAAAAAAAAAAAAAAAAA==", true},
      {"+/+/+/+/+/+/+/+/+/+/+/==", true},
      {"", false},
      {"AAAAAAAAAAAAAAAAAAAAAAA=", false},   // 17 bytes
      {"AAAAAAAAAAAAAAAAAAAAAAAA", false},
      {"AAAAAAAAAAAAAAAAAAAAA==", false},    // too short
      {"AAAAAAAAAAAAAAAAAAAAAA===", false},
      {"AAAAAAAAAAAAAAAAAAAAA-==", false},   // URL alphabet
      {"AAAAAAAAAAAAAAAAAAAAA ==", false},
  };
  for (auto [key, ok] : cases) EXPECT_EQ(validHandshakeKey(key), ok) << key;
}

}  // namespace
