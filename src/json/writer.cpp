// Hand-written: no Debian JSON serializer offers the HTML-safe escaping and
// the plain/exponent float layout that browsers of this server rely on.
#include <algorithm>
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

// Longest text formatDouble writes: sign, 17 digits, point and up to 21
// positions of zeros or an exponent.
constexpr size_t kMaxNumber = 48;

// Shortest round-trip digits; plain decimal for 0 and 1e-6 <= |v| < 1e21,
// otherwise exponent form with a signed exponent without leading zeros.
// Returns the end of the text written at `out`.
char* formatDouble(char* out, double v) {
  const double a = std::fabs(v);
  // Plain to_chars already gives the wanted text when it picks fixed notation
  // below 2^53, where every integer is its own shortest form.
  if (a < 9007199254740992.0 && (a == 0 || a >= 1e-6)) {
    char* end = std::to_chars(out, out + kMaxNumber, v).ptr;
    if (!std::memchr(out, 'e', end - out)) return end;
  }
  // to_chars in fixed form would print the exact binary value of large
  // numbers (123456789012345683968), so the shortest digits are taken from
  // the scientific form and laid out here.
  char buf[kMaxNumber];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* p = buf;
  const char* e = static_cast<const char*>(std::memchr(buf, 'e', r.ptr - buf));
  if (!(a == 0 || (a >= 1e-6 && a < 1e21))) {
    out = std::copy(static_cast<const char*>(buf), e + 2, out);  // mantissa, 'e' and sign
    const char* d = e + 2;
    while (d + 1 < r.ptr && *d == '0') ++d;
    return std::copy(d, static_cast<const char*>(r.ptr), out);
  }
  if (*p == '-') *out++ = *p++;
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
    *out++ = '0';
    *out++ = '.';
    out = std::fill_n(out, -exp - 1, '0');
    return std::copy(digits, digits + n, out);
  }
  if (n <= exp + 1) {
    out = std::copy(digits, digits + n, out);
    return std::fill_n(out, exp + 1 - n, '0');
  }
  out = std::copy(digits, digits + exp + 1, out);
  *out++ = '.';
  return std::copy(digits + exp + 1, digits + n, out);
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
  char buf[kMaxNumber];
  out_.append(buf, formatDouble(buf, v));
}

void Writer::numbers(const double* v, size_t n) {
  for (size_t i = 0; i < n; ++i) checkFinite(v[i]);
  // Formatted in chunks on the stack: appending number by number to the
  // string costs more than the formatting itself.
  char chunk[4096];
  char* p = chunk;
  for (size_t i = 0; i < n; ++i) {
    if (p > chunk + sizeof chunk - kMaxNumber - 1) {
      out_.append(chunk, p);
      p = chunk;
    }
    if (needComma_) *p++ = ',';
    needComma_ = true;
    p = formatDouble(p, v[i]);
  }
  out_.append(chunk, p);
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
