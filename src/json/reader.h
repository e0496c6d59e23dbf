#pragma once
// The scanner under json::decode: strict JSON syntax, one value at a time,
// straight from the caller's text. The typed walk over records lives in
// decode.h; this class knows nothing about C++ types.
//
// Hand-written rather than a library parser: the records are filled in place
// with exact-then-case-insensitive key matching, null and type rules of our
// own and exact error texts, which the Debian JSON libraries either cannot do
// or only via an intermediate DOM at several times the cost.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnodel::json::detail {

// Thrown inside the reader for a value of the wrong JSON type or range; decode()
// turns it into a DecodeError once the field path is known.
struct Mismatch {
  std::string jsonKind;  // "string", "number 1.5", ...
  std::string target;    // "string", "int64", "[]float64", record name...
  std::string path;      // "postgres.port", filled in on the way out
  std::string record;    // outermost record on the path
};

class Reader {
 public:
  explicit Reader(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // Skips white space and returns the first byte of the next value without
  // consuming it; end of input is a syntax error.
  char peek() {
    skipSpace();
    if (p_ == end_) eof();
    return *p_;
  }
  void skipSpace() {
    while (p_ != end_ && isSpace(*p_)) ++p_;
  }
  bool atEnd() const { return p_ == end_; }

  // After peek() returned the byte:
  void readString(std::string& out);   // '"'
  double readDouble();                 // '-' or digit
  void readDoubles(std::vector<double>& out);  // '[': a float list, nulls read as 0
  // Validated number text; sets `integral` when it has no fraction or exponent.
  std::string_view readNumberText(bool& integral);
  bool readBool();                     // 't' or 'f'
  void readNull();                     // 'n'
  void skipValue();                    // any value, fully syntax-checked

  // Object and array walking. beginObject/beginArray consume the opening
  // byte. nextKey returns false at '}' and otherwise the key, with the colon
  // consumed; the view lives until the next call. nextElement returns false
  // at ']'.
  void beginObject();
  bool nextKey(std::string_view& key);
  void beginArray();
  bool nextElement();

  // A value of the wrong JSON type at the current position (or a syntax error
  // when no value starts there).
  [[noreturn]] void mismatch(std::string target);
  [[noreturn]] void syntaxError(const char* context);
  [[noreturn]] void eof();

  static bool isSpace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
  static bool isDigit(char c) { return c >= '0' && c <= '9'; }

 private:
  // Nesting state of the walk: whether the current container has had an entry.
  void enter();
  void leave() { --depth_; }
  std::string_view scanNumber(bool& integral);
  void readStringSlow(std::string& out);
  void skipString();
  void literal(std::string_view word);

  const char* p_;
  const char* end_;
  int depth_ = 0;
  bool first_ = false;  // no entry read yet in the innermost container
  std::string keyScratch_;
};

}  // namespace varnodel::json::detail
