#include <charconv>
#include <cmath>
#include <cstring>

#include "json/json.h"
#include "json/utf8.h"

namespace varnodel::json {

namespace {

// 0: written as is; 1: escaped; 2: start of a multi-byte sequence to check.
struct EscapeTable {
  unsigned char kind[256];
  constexpr EscapeTable() : kind() {
    for (int c = 0; c < 256; ++c) {
      if (c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&') kind[c] = 1;
      else if (c >= 0x80) kind[c] = 2;
      else kind[c] = 0;
    }
  }
};
constexpr EscapeTable kEscape;

constexpr char kHex[] = "0123456789abcdef";

void appendEscaped(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  const auto* run = p;
  while (p != end) {
    const unsigned char k = kEscape.kind[*p];
    if (k == 0) {
      ++p;
      continue;
    }
    if (k == 2) {
      char32_t cp;
      const int n = detail::utf8Sequence(p, end, cp);
      if (n > 0 && cp != 0x2028 && cp != 0x2029) {
        p += n;
        continue;
      }
      out.append(reinterpret_cast<const char*>(run), p - run);
      if (n > 0) {
        out.append(cp == 0x2028 ? "\\u2028" : "\\u2029");  // break JavaScript string literals
        p += n;
      } else {
        out.append("\\ufffd");
        p += -n;
      }
      run = p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(run), p - run);
    switch (*p) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {  // other controls and the HTML-sensitive < > &
        const char esc[6] = {'\\', 'u', '0', '0', kHex[*p >> 4], kHex[*p & 15]};
        out.append(esc, 6);
      }
    }
    run = ++p;
  }
  out.append(reinterpret_cast<const char*>(run), p - run);
}

// Shortest round-trip digits; plain decimal for 0 and 1e-6 <= |v| < 1e21,
// otherwise exponent form with a signed exponent without leading zeros.
void appendDouble(std::string& out, double v) {
  char buf[40];
  const double a = std::fabs(v);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    out.append(buf, r.ptr);
    return;
  }
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  char* e = static_cast<char*>(std::memchr(buf, 'e', r.ptr - buf));
  char* digits = e + 2;  // after the sign
  char* first = digits;
  while (first + 1 < r.ptr && *first == '0') ++first;
  if (first != digits) {
    std::memmove(digits, first, r.ptr - first);
    out.append(buf, r.ptr - (first - digits));
  } else {
    out.append(buf, r.ptr);
  }
}

void checkFinite(double v) {
  if (std::isnan(v)) throw EncodeError("json: unsupported value: NaN");
  if (std::isinf(v)) throw EncodeError(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
}

}  // namespace

void Writer::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void Writer::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void Writer::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void Writer::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void Writer::key(std::string_view k) {
  separate();
  out_.push_back('"');
  appendEscaped(out_, k);
  out_.append("\":");
  needComma_ = false;
}

void Writer::string(std::string_view s) {
  separate();
  out_.push_back('"');
  appendEscaped(out_, s);
  out_.push_back('"');
}

void Writer::number(double v) {
  checkFinite(v);
  separate();
  appendDouble(out_, v);
}

void Writer::numbers(const double* v, size_t n) {
  for (size_t i = 0; i < n; ++i) checkFinite(v[i]);
  for (size_t i = 0; i < n; ++i) {
    separate();
    appendDouble(out_, v[i]);
  }
}

void Writer::integer(int64_t v) {
  separate();
  char buf[24];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void Writer::null() {
  separate();
  out_.append("null");
}

void Writer::boolean(bool b) {
  separate();
  out_.append(b ? "true" : "false");
}

}  // namespace varnodel::json
