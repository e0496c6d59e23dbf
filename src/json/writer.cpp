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
// to_chars in fixed form would print the exact binary value of large numbers
// (123456789012345683968), so the shortest digits are taken from the
// scientific form and laid out here.
void appendDouble(std::string& out, double v) {
  char buf[40];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', r.ptr - buf));
  const double a = std::fabs(v);
  if (!(a == 0 || (a >= 1e-6 && a < 1e21))) {
    out.append(static_cast<const char*>(buf), e + 2);  // mantissa, 'e' and sign
    const char* d = e + 2;
    while (d + 1 < r.ptr && *d == '0') ++d;
    out.append(d, static_cast<const char*>(r.ptr));
    return;
  }
  if (*p == '-') out.push_back(*p++);
  // Digits without the point, and the decimal exponent (|exp| <= 21 here).
  char digits[20];
  int n = 0;
  digits[n++] = *p++;
  if (*p == '.')
    for (++p; p != e; ++p) digits[n++] = *p;
  int exp = 0;
  for (const char* d = e + 2; d != r.ptr; ++d) exp = exp * 10 + (*d - '0');
  if (e[1] == '-') exp = -exp;
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits, n);
  } else if (n <= exp + 1) {
    out.append(digits, n);
    out.append(static_cast<size_t>(exp + 1 - n), '0');
  } else {
    out.append(digits, exp + 1);
    out.push_back('.');
    out.append(digits + exp + 1, n - exp - 1);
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
