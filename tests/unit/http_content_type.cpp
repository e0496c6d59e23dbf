/*
 * Tests of the content-type helpers. sniffContentType guesses a type from the first bytes of a
 * body. contentTypeByExtension maps a file name's extension, ignoring case. formatHttpDate and
 * parseHttpDate convert between seconds since the Unix epoch and HTTP date text.
 */
#include <gtest/gtest.h>

#include <string>

#include "http/content_type.h"
#include "http/http_date.h"

namespace varnodel::http {
namespace {

using namespace std::string_literals;

// A body with no known signature is labelled UTF-8 text unless it contains a byte the sniffer
// treats as binary, such as NUL or a control byte other than whitespace and ESC. A JSON body is
// therefore labelled plain text. HTML markers are matched in any case after leading whitespace.
TEST(SniffContentType, Table) {
  struct Case {
    std::string data;
    const char* type;
  };
  const Case cases[] = {
      {"{\"status\":\"ok\"}\n", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {"plain words\r\n\t", "text/plain; charset=utf-8"},
      {"\xE4\xB8\xAD\xE6\x96\x87", "text/plain; charset=utf-8"},
      {"<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"  \n<html>", "text/html; charset=utf-8"},
      {"<HtMl lang=en>", "text/html; charset=utf-8"},
      {"<p>x</p>", "text/html; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<htmlx>", "text/plain; charset=utf-8"},  // tag must end with a blank or '>'
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a\x01\0"s, "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"wOF2\0\1"s, "font/woff2"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\xFE\xFF\0a"s, "text/plain; charset=utf-16be"},
      {"abc\0def"s, "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
      {"\x1B[0m", "text/plain; charset=utf-8"},  // ESC is not a binary byte
  };
  for (const auto& c : cases) EXPECT_EQ(sniffContentType(c.data), c.type) << "data: " << c.data;
}

// A NUL just past the first kSniffLength bytes is not seen, so the body stays text. A NUL inside
// that window makes it binary.
TEST(SniffContentType, LooksOnlyAtFirst512Bytes) {
  std::string text(kSniffLength, 'a');
  EXPECT_EQ(sniffContentType(text + '\0'), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string(kSniffLength - 1, 'a') + '\0'), "application/octet-stream");
}

// Only the text after the last dot of the final path segment counts, so "x.js.map" maps to JSON
// and a dot in a directory name gives no type. An unknown or missing extension gives the empty
// string.
TEST(ContentTypeByExtension, Table) {
  struct Case {
    const char* name;
    const char* type;
  };
  const Case cases[] = {
      {"index.html", "text/html; charset=utf-8"},
      {"/static/styles.css", "text/css; charset=utf-8"},
      {"app.JS", "text/javascript; charset=utf-8"},
      {"mod.mjs", "text/javascript; charset=utf-8"},
      {"a.json", "application/json"},
      {"i.svg", "image/svg+xml"},
      {"i.png", "image/png"},
      {"i.jpeg", "image/jpeg"},
      {"f.woff2", "font/woff2"},
      {"m.wasm", "application/wasm"},
      {"d.csv", "text/csv; charset=utf-8"},
      {"x.js.map", "application/json"},
      {"README", ""},
      {"archive.unknownext", ""},
      {"dir.d/file", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(contentTypeByExtension(c.name), c.type) << c.name;
}

// Formatting writes the first of the three forms, in GMT. Parsing accepts every form for the same
// instant and rejects empty text, a missing GMT and trailing text.
TEST(HttpDate, FormatsAndParsesAllThreeForms) {
  EXPECT_EQ(formatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(formatHttpDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                           "Sun Nov  6 08:49:37 1994"})
    EXPECT_EQ(parseHttpDate(text), 784111777) << text;
  for (const char* bad : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Nov 1994 08:49:37 GMT x"})
    EXPECT_FALSE(parseHttpDate(bad)) << bad;
}

}  // namespace
}  // namespace varnodel::http
