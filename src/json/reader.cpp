/*
 * Scans JSON text over a borrowed character range. p_ moves forward only, depth_ counts open
 * containers, and first_ tells whether the current container has yet held an entry. A container is
 * walked by calling beginObject or beginArray, then nextKey or nextElement until it returns false,
 * reading each value in between; that final call also consumes the closing bracket. Strings are
 * copied with a fast path for plain ASCII runs, and invalid UTF-8 and lone surrogates become
 * U+FFFD. Numbers are checked and converted in one pass where possible. Syntax errors throw
 * DecodeError, and a well-formed value of the wrong type throws Mismatch.
 */
#include "json/reader.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#include "json/json.h"
#include "json/utf8.h"

namespace varnodel::json::detail {

namespace {

// Deeper nesting is refused so that hostile input cannot exhaust the stack.
constexpr int kMaxDepth = 1000;

// Bytes that end the plain run of a string: quote, backslash, controls and
// everything non-ASCII.
struct PlainTable {
  bool plain[256];
  constexpr PlainTable() : plain() {
    for (int c = 0; c < 256; ++c) plain[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

// The cast to unsigned char keeps bytes at or above 0x80 from indexing the table with a negative
// value.
inline bool isPlain(char c) { return kPlain.plain[static_cast<unsigned char>(c)]; }

// Printable ASCII is shown in quotes, with the quote character escaped. Any other byte is shown as
// a two-digit hex escape, e.g. byte 0xC3 as '\xc3'.
std::string describe(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (c == '\'') return "'\\''";
  if (u >= 0x20 && u < 0x7F) return std::string("'") + c + "'";
  static const char hex[] = "0123456789abcdef";
  return std::string("'\\x") + hex[u >> 4] + hex[u & 15] + "'";
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Picks the UTF-8 length by code point range: one byte below 0x80, two below 0x800, three below
// 0x10000, otherwise four. For example, U+FFFD gives EF BF BD.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

constexpr char32_t kReplacement = 0xFFFD;

// Decimal magnitude of validated number text whose value is out of the float
// range: positive means overflow, otherwise underflow.
int64_t magnitude(std::string_view t) {
  size_t i = (t[0] == '-') ? 1 : 0;
  int64_t mag = 0;
  bool seen = false;  // first non-zero digit seen
  for (; i < t.size() && Reader::isDigit(t[i]); ++i) {
    if (t[i] != '0') seen = true;
    // Integer digits count from the first non-zero one. Each zero after the point that comes
    // before any non-zero digit subtracts one, and the exponent is then added. For example,
    // "0.001e5" gives -2 + 5 = 3, and "123e-400" gives 3 - 400 = -397.
    if (seen) ++mag;
  }
  if (i < t.size() && t[i] == '.') {
    for (++i; i < t.size() && Reader::isDigit(t[i]); ++i) {
      if (seen) continue;
      if (t[i] != '0') seen = true;
      else --mag;
    }
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool neg = false;
    if (t[i] == '+' || t[i] == '-') neg = t[i++] == '-';
    int64_t e = 0;
    // The exponent is capped at 2^40 so that a long run of digits cannot overflow; only the sign
    // of the final sum is used.
    for (; i < t.size(); ++i) e = std::min<int64_t>(e * 10 + (t[i] - '0'), int64_t{1} << 40);
    mag += neg ? -e : e;
  }
  return mag;
}

}  // namespace

void Reader::eof() { throw DecodeError("unexpected end of JSON input"); }

void Reader::syntaxError(const char* context) {
  // At end of input there is no character to describe, so the error is reported as truncation.
  if (p_ == end_) eof();
  throw DecodeError("invalid character " + describe(*p_) + " " + context);
}

void Reader::mismatch(std::string target) {
  const char c = peek();
  const char* kind;
  switch (c) {
    case '"': kind = "string"; break;
    case '{': kind = "object"; break;
    case '[': kind = "array"; break;
    case 't': case 'f': kind = "bool"; break;
    case 'n': kind = "null"; break;
    default:
      if (c == '-' || isDigit(c)) {
        kind = "number";
        break;
      }
      // syntaxError always throws, so kind is set on every path that goes on to skipValue.
      syntaxError("looking for beginning of value");
  }
  // A malformed value is reported as the syntax error it is.
  skipValue();
  // The path and record are left empty here; the record readers fill them in as the exception
  // passes through them.
  throw Mismatch{kind, std::move(target), {}, {}};
}

void Reader::enter() {
  // The limit is checked before the bracket is consumed. Skipped containers count too, so 1001
  // nested '[' fail whether or not they are read.
  if (++depth_ > kMaxDepth) throw DecodeError("exceeded max depth");
  ++p_;
  first_ = true;
}

void Reader::beginObject() { enter(); }
void Reader::beginArray() { enter(); }

bool Reader::nextKey(std::string_view& key) {
  skipSpace();
  if (p_ == end_) eof();
  // Only on the first call may '}' close the object at once. Later calls need ',' before a key, so
  // a trailing comma, as in {"a":1,}, fails at the key-string check.
  if (first_) {
    if (*p_ == '}') {
      ++p_;
      leave();
      // Once a container closes, its parent has just read a value, so first_ is false there too.
      // That is why one flag serves every nesting level.
      first_ = false;
      return false;
    }
  } else {
    if (*p_ == '}') {
      ++p_;
      leave();
      return false;
    }
    if (*p_ != ',') syntaxError("after object key:value pair");
    ++p_;
    skipSpace();
  }
  if (p_ == end_) eof();
  if (*p_ != '"') syntaxError("looking for beginning of object key string");
  first_ = false;
  // Plain keys are returned in place; others are decoded into scratch.
  const char* s = ++p_;
  while (p_ != end_ && isPlain(*p_)) ++p_;
  // Keys without escapes or non-ASCII bytes are returned as a view into the input. Otherwise the
  // scanned prefix is copied and the rest decoded into keyScratch_, which the next key overwrites.
  if (p_ != end_ && *p_ == '"') {
    key = std::string_view(s, p_ - s);
    ++p_;
  } else {
    keyScratch_.assign(s, p_);
    readStringSlow(keyScratch_);
    key = keyScratch_;
  }
  skipSpace();
  if (p_ == end_) eof();
  if (*p_ != ':') syntaxError("after object key");
  ++p_;
  return true;
}

bool Reader::nextElement() {
  skipSpace();
  if (p_ == end_) eof();
  if (*p_ == ']') {
    ++p_;
    leave();
    first_ = false;
    return false;
  }
  if (!first_) {
    if (*p_ != ',') syntaxError("after array element");
    ++p_;
  }
  first_ = false;
  return true;
}

void Reader::readString(std::string& out) {
  out.clear();
  const char* s = ++p_;
  while (p_ != end_ && isPlain(*p_)) ++p_;
  // The plain prefix is copied even when the string goes on, so readStringSlow only ever appends.
  out.assign(s, p_);
  if (p_ != end_ && *p_ == '"') {
    ++p_;
    return;
  }
  readStringSlow(out);
}

// Continues a string after its plain prefix, which is already in `out`.
void Reader::readStringSlow(std::string& out) {
  for (;;) {
    const char* s = p_;
    while (p_ != end_ && isPlain(*p_)) ++p_;
    out.append(s, p_);
    if (p_ == end_) eof();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c < 0x20) syntaxError("in string literal");
    if (c >= 0x80) {
      char32_t cp;
      const int n = utf8Sequence(reinterpret_cast<const unsigned char*>(p_),
                                 reinterpret_cast<const unsigned char*>(end_), cp);
      // A positive result is the length of a valid sequence, copied unchanged. Otherwise its
      // negation is the number of bytes that one U+FFFD replaces.
      if (n > 0) {
        out.append(p_, n);
        p_ += n;
      } else {
        appendUtf8(out, kReplacement);
        p_ += -n;
      }
      continue;
    }
    // Backslash escape.
    ++p_;
    if (p_ == end_) eof();
    const char e = *p_++;
    switch (e) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        auto hex4 = [this]() -> char32_t {
          char32_t v = 0;
          for (int i = 0; i < 4; ++i) {
            if (p_ == end_) eof();
            const int h = hexValue(*p_);
            if (h < 0) syntaxError("in \\u hexadecimal character escape");
            v = (v << 4) | static_cast<char32_t>(h);
            ++p_;
          }
          return v;
        };
        char32_t cp = hex4();
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate pairs only with an immediately following low one;
          // otherwise it stands alone and the next escape is read on its own.
          if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
            const char* save = p_;
            p_ += 2;
            const char32_t lo = hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // Restoring p_ leaves the second escape to be decoded on its own in the next pass of
              // the loop.
              p_ = save;
              cp = kReplacement;
            }
          } else {
            cp = kReplacement;
          }
        } else if (cp >= 0xDC00 && cp < 0xE000) {
          // A lone low surrogate has no UTF-8 form either and is replaced.
          cp = kReplacement;
        }
        appendUtf8(out, cp);
        break;
      }
      default:
        // Stepping back makes the error name the bad escape letter rather than the character after
        // it.
        --p_;
        syntaxError("in string escape code");
    }
  }
}

// Checks a string without building it. Non-ASCII bytes are stepped over one at a time without
// UTF-8 checks, since the text is thrown away.
void Reader::skipString() {
  ++p_;
  for (;;) {
    while (p_ != end_ && isPlain(*p_)) ++p_;
    if (p_ == end_) eof();
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return;
    }
    if (c < 0x20) syntaxError("in string literal");
    if (c >= 0x80) {
      ++p_;
      continue;
    }
    ++p_;
    if (p_ == end_) eof();
    switch (*p_) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++p_;
        break;
      case 'u':
        ++p_;
        for (int i = 0; i < 4; ++i, ++p_) {
          if (p_ == end_) eof();
          if (hexValue(*p_) < 0) syntaxError("in \\u hexadecimal character escape");
        }
        break;
      default:
        syntaxError("in string escape code");
    }
  }
}

std::string_view Reader::scanNumber(bool& integral) {
  const char* s = p_;
  integral = true;
  if (*p_ == '-') {
    ++p_;
    if (p_ == end_) eof();
  }
  // A leading zero stands alone, so for "012" the number ends after "0" and the '1' is left to
  // whatever reads next.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    ++p_;
    while (p_ != end_ && isDigit(*p_)) ++p_;
  } else {
    syntaxError("in numeric literal");
  }
  if (p_ != end_ && *p_ == '.') {
    integral = false;
    ++p_;
    if (p_ == end_) eof();
    if (!isDigit(*p_)) syntaxError("after decimal point in numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    integral = false;
    ++p_;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) eof();
    if (!isDigit(*p_)) syntaxError("in exponent of numeric literal");
    while (p_ != end_ && isDigit(*p_)) ++p_;
  }
  return std::string_view(s, p_ - s);
}

std::string_view Reader::readNumberText(bool& integral) { return scanNumber(integral); }

// Exact powers of ten: every one up to 1e22 is a double without rounding.
constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                             1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// One pass validates the number and, for the common short forms, computes it:
// with at most 2^53 as mantissa and a power of ten up to 1e22 both operands
// are exact, so one IEEE multiplication or division rounds correctly
// (Clinger's fast path). Everything else goes through from_chars, which is
// correct for all inputs but walks the digits a second time.
double Reader::readDouble() {
  const char* s = p_;
  const bool neg = *p_ == '-';
  if (neg) {
    ++p_;
    if (p_ == end_) eof();
  }
  // mant wraps for more than 19 digits; such numbers take the slow path.
  uint64_t mant = 0;
  int digits = 0;
  int exp10 = 0;
  // A leading zero adds nothing to mant or digits, so "0.5" has one digit.
  if (*p_ == '0') {
    ++p_;
  } else if (*p_ >= '1' && *p_ <= '9') {
    do {
      mant = mant * 10 + static_cast<unsigned>(*p_ - '0');
      ++digits;
      ++p_;
    } while (p_ != end_ && isDigit(*p_));
  } else {
    syntaxError("in numeric literal");
  }
  if (p_ != end_ && *p_ == '.') {
    ++p_;
    if (p_ == end_) eof();
    if (!isDigit(*p_)) syntaxError("after decimal point in numeric literal");
    const char* f = p_;
    do {
      mant = mant * 10 + static_cast<unsigned>(*p_ - '0');
      ++p_;
    } while (p_ != end_ && isDigit(*p_));
    // The fraction's digits count towards digits, and exp10 drops by their number. For example,
    // "12.5e3" gives mant 125, digits 3 and exp10 -1 + 3 = 2, so the result is 125 * 1e2.
    digits += static_cast<int>(p_ - f);
    exp10 -= static_cast<int>(p_ - f);
  }
  if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
    ++p_;
    bool eneg = false;
    if (p_ != end_ && (*p_ == '+' || *p_ == '-')) eneg = *p_++ == '-';
    if (p_ == end_) eof();
    if (!isDigit(*p_)) syntaxError("in exponent of numeric literal");
    int e = 0;
    do {
      // Exponent digits beyond 100000 are still consumed but no longer added, which keeps e from
      // overflowing; such an exp10 is outside ±22 and takes the slow path.
      if (e < 100000) e = e * 10 + (*p_ - '0');
      ++p_;
    } while (p_ != end_ && isDigit(*p_));
    exp10 += eneg ? -e : e;
  }
  // digits <= 19 guarantees that mant did not wrap, since every 19-digit number is below 2^64.
  if (digits <= 19 && mant <= (uint64_t{1} << 53) && exp10 >= -22 && exp10 <= 22) {
    double v = static_cast<double>(mant);
    v = exp10 < 0 ? v / kPow10[-exp10] : v * kPow10[exp10];
    return neg ? -v : v;
  }
  const std::string_view t(s, p_ - s);
  double v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // When the value lies beyond the double range, from_chars reports an error and leaves v at 0.
  // magnitude then separates underflow from overflow.
  if (r.ec == std::errc() && !std::isinf(v)) return v;
  // For example, "1e-400" has magnitude -399 and reads as 0, while "1e400" has 401 and becomes a
  // Mismatch.
  if (magnitude(t) <= 0) return neg ? -0.0 : 0.0;  // underflow reads as zero
  throw Mismatch{"number " + std::string(t), "float64", {}, {}};
}

// Does nextElement's work inline for the float path. Null elements read as 0.0; any other element
// kind becomes a Mismatch that names that kind.
void Reader::readDoubles(std::vector<double>& out) {
  beginArray();
  out.clear();
  for (;;) {
    skipSpace();
    if (p_ == end_) eof();
    // ']' is accepted only at the top of an element. After a comma it reaches mismatch, so [1,]
    // fails there as a syntax error.
    if (*p_ == ']') break;
    if (!first_) {
      if (*p_ != ',') syntaxError("after array element");
      ++p_;
      skipSpace();
      if (p_ == end_) eof();
    }
    first_ = false;
    const char c = *p_;
    if (c == '-' || isDigit(c)) {
      out.push_back(readDouble());
    } else if (c == 'n') {
      readNull();
      out.push_back(0.0);
    } else {
      mismatch("float64");
    }
  }
  ++p_;
  leave();
  // The same rule as in nextElement: after the list closes, the parent counts it as an entry.
  first_ = false;
}

void Reader::literal(std::string_view word) {
  // The word is matched byte by byte with p_ moving along, so the error names the first differing
  // character, and input that ends early is reported as end of input.
  for (size_t i = 0; i < word.size(); ++i, ++p_) {
    if (p_ == end_) eof();
    if (*p_ != word[i]) {
      const std::string ctx = std::string("in literal ") + std::string(word) + " (expecting '" + word[i] + "')";
      syntaxError(ctx.c_str());
    }
  }
}

bool Reader::readBool() {
  if (*p_ == 't') {
    literal("true");
    return true;
  }
  // Callers check for 't' or 'f' first, so any other first character is matched against "false".
  literal("false");
  return false;
}

void Reader::readNull() { literal("null"); }

// Walks containers through nextKey and nextElement, so skipped values obey the same syntax rules
// and depth limit as read ones. Numbers are checked by scanNumber but not converted.
void Reader::skipValue() {
  const char c = peek();
  switch (c) {
    case '"': skipString(); return;
    case 't': literal("true"); return;
    case 'f': literal("false"); return;
    case 'n': literal("null"); return;
    case '{': {
      beginObject();
      std::string_view key;
      while (nextKey(key)) skipValue();
      return;
    }
    case '[':
      beginArray();
      while (nextElement()) skipValue();
      return;
    default:
      if (c == '-' || isDigit(c)) {
        bool integral;
        scanNumber(integral);
        return;
      }
      syntaxError("looking for beginning of value");
  }
}

}  // namespace varnodel::json::detail
