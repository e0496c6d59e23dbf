/*
 * Table tests for the two path cleaners. cleanPath resolves . and .., merges repeated slashes and
 * drops a trailing slash. It keeps leading .. on relative paths but stops .. at the root of
 * absolute ones. cleanRequestPath always returns an absolute path and keeps a trailing slash.
 */
#include <gtest/gtest.h>

#include "http/path_clean.h"

namespace varnodel::http {
namespace {

// One input and its expected cleaned form.
struct CleanCase {
  const char* in;
  const char* out;
};

TEST(CleanPath, Table) {
  // An empty path cleans to the dot form. Names that merely start with dots, such as ... or ..b,
  // are ordinary segments.
  const CleanCase cases[] = {
      {"", "."},
      {"/", "/"},
      {"abc", "abc"},
      {"/abc", "/abc"},
      {"/abc/", "/abc"},
      {"a//b", "a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../..", "/"},
      {"/../x", "/x"},
      {"/..", "/"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"./a", "a"},
      {"a/..", "."},
      {"//a///b//", "/a/b"},
      {"/a/.../b", "/a/.../b"},
      {"/a/..b/c", "/a/..b/c"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.out) << "input: " << c.in;
}

TEST(CleanRequestPath, KeepsTrailingSlashAndRoot) {
  // A trailing slash survives cleaning, even after . or .., so /a/b/../ becomes /a/. A final .
  // without a slash adds none, so /a/. becomes /a.
  const CleanCase cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/api//tree", "/api/tree"},
      {"/a/./b", "/a/b"},
      {"/../x", "/x"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/static/", "/static/"},
      {"/static//", "/static/"},
      {"/a/.", "/a"},
      {"/a/./", "/a/"},
      {"//", "/"},
      {"/..", "/"},
      {"/../", "/"},
      {"x/y", "/x/y"},
      {"/static/%2e%2e/x", "/static/%2e%2e/x"},  // cleaning works on the decoded path
  };
  // Percent escapes are left as they are, since this function receives decoded paths.
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.out) << "input: " << c.in;
}

}  // namespace
}  // namespace varnodel::http
