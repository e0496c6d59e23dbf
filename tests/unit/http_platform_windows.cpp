// The Windows side of the platform seam: files the file server may open,
// and the parts of strptime the HTTP dates use.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "http/file_server.h"
#include "http/http_date.h"
#include "core/platform.h"
#include "http_test_support.h"

namespace varnodel::platform {
namespace {

namespace fs = std::filesystem;

// Each test gets its own directory under the system temp folder, named from the run's random seed
// and the test name.
class WindowsFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = fs::temp_directory_path() / ("varnodel-winfs-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                                        "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(base / "static" / "sub");
    std::ofstream(base / "static" / "a.txt", std::ios::binary) << "0123456789";
    std::ofstream(base / "outside.txt", std::ios::binary) << "secret";
  }
  void TearDown() override { fs::remove_all(base); }
  // generic_string gives forward slashes, and rel is appended as plain text, so backslashes and
  // device names in rel reach ReadFile::open unchanged.
  std::string path(const std::string& rel) { return (base / "static").generic_string() + rel; }
  fs::path base;
};

// error is 0 on success or an errno code. readAt reads at an absolute offset, so 4 bytes at offset
// 6 of the 10-byte file give 6789, and a read at offset 10, the end, returns 0.
TEST_F(WindowsFileTest, OpensFilesAndFolders) {
  auto f = ReadFile::open(path("/a.txt"));
  ASSERT_EQ(f->error, 0);
  EXPECT_TRUE(f->regular);
  EXPECT_FALSE(f->directory);
  EXPECT_EQ(f->size, 10u);
  // The mtime is in seconds since the epoch and only needs to be recent.
  EXPECT_GT(f->mtime, 1600000000);
  char buf[4];
  EXPECT_EQ(f->readAt(buf, sizeof buf, 6), 4);
  EXPECT_EQ(std::string(buf, 4), "6789");
  EXPECT_EQ(f->readAt(buf, sizeof buf, 10), 0);

  auto d = ReadFile::open(path("/sub"));
  ASSERT_EQ(d->error, 0);
  EXPECT_TRUE(d->directory);
  EXPECT_EQ(ReadFile::open(path("/missing"))->error, ENOENT);
}

// Names that Windows reads as something else than a file below the folder.
TEST_F(WindowsFileTest, RefusesNamesWindowsWouldReadOtherwise) {
  // All of these are refused as not found: backslash separators, a data stream suffix, and
  // reserved device names in any case, with an extension or a trailing space. So are the wildcard
  // characters.
  for (const char* rel : {"/..\\outside.txt", "/sub\\..\\..\\outside.txt", "/a.txt::$DATA", "/CON", "/nul.txt",
                          "/sub/Com1", "/LPT9.log", "/aux ", "/a?.txt", "/a*.txt"}) {
    EXPECT_EQ(ReadFile::open(path(rel))->error, ENOENT) << rel;
  }
  // Names that merely contain a device name are files like any other.
  std::ofstream(base / "static" / "console.txt") << "x";
  EXPECT_EQ(ReadFile::open(path("/console.txt"))->error, 0);
}

// These are the same refusals seen through the handler: %5c decodes to a backslash, and all three
// targets come back as 404.
TEST_F(WindowsFileTest, FileServerAnswersNotFoundForThem) {
  auto handler = http::fileServer((base / "static").generic_string());
  for (const char* target : {"/..%5coutside.txt", "/CON", "/a.txt:stream"}) {
    auto req = http::httptest::makeRequest(target);
    auto res = http::httptest::runHandler(req, [&](http::Context& ctx) { return handler(ctx); });
    EXPECT_EQ(res.status, 404u) << target;
  }
}

TEST(WindowsTime, ParsesTheHttpDateFormats) {
  // One instant in each of the three formats, 1994-11-06 08:49:37 UTC.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994", "sun, 6 nov 1994 08:49:37 GMT"}) {
    // The lowercase variant shows that day and month names match regardless of case.
    auto t = http::parseHttpDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_EQ(*t, 784111777) << text;
  }
  // Rejects a missing zone, a day past the month's end, an unknown month, hour 24 and an empty
  // string.
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37", "Sun, 32 Nov 1994 08:49:37 GMT", "Sun, 06 Nox 1994 08:49:37 GMT",
                           "Sun, 06 Nov 1994 24:00:00 GMT", ""}) {
    EXPECT_FALSE(http::parseHttpDate(text).has_value()) << text;
  }
  // Formatting produces the first of the three forms.
  EXPECT_EQ(http::formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace varnodel::platform
