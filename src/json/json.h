#pragma once
// The one JSON reader and writer of the server. Records declare their fields
// once, in order, through a static constexpr jsonFields():
//
//   struct AliasItem {
//     std::string DeviceType, DeviceID, Alias;
//     static constexpr auto jsonFields() {
//       return std::make_tuple(json::field("device_type", &AliasItem::DeviceType),
//                              json::field("device_id", &AliasItem::DeviceID),
//                              json::field("alias", &AliasItem::Alias));
//     }
//   };
//
// Supported member types: std::string, bool, double, integers (int64_t, int,
// ...), records, std::vector, std::optional and std::map<std::string, V> of
// those.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace varnodel::json {

class DecodeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};
class EncodeError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What may follow the first JSON value: request bodies and the configuration
// file ignore the rest; instrument messages allow only white space.
enum class Trailing { Ignore, WhitespaceOnly };

// Field flag: leave the key out when the value is an empty string, an empty
// list or map, or an empty optional. No effect on numbers and bools.
inline constexpr unsigned kOmitEmpty = 1;

template <class T, class M>
struct Field {
  std::string_view key;
  M T::*member;
  unsigned flags;
};
template <class T, class M>
constexpr Field<T, M> field(std::string_view key, M T::*member, unsigned flags = 0) {
  return {key, member, flags};
}

// An embedded record: its fields are written in place of it and read from the
// same object as the fields around it.
template <class T, class M>
struct Embed {
  M T::*member;
};
template <class T, class M>
constexpr Embed<T, M> embed(M T::*member) {
  return {member};
}

// Decodes the first JSON value of `text` into `out`, in place: keys that are
// absent, and nulls, leave what `out` held, except that null empties a list
// or map and resets an optional; a null list element reads as the element's
// default (0 in a float list). Throws DecodeError; `out` may then be partly
// updated, so callers that need all-or-nothing decode into a copy first.
template <class T>
void decode(std::string_view text, T& out, Trailing trailing = Trailing::Ignore);

// As decode() for a record, also telling which of its fields the text set:
// bit i stands for the i-th field in declared order (embedded records
// flattened). A field counts as set when a key of it carried a value, or a
// null that empties a list or map or resets an optional; a null that leaves
// a field as it was does not count. copyFields() then gives another copy of
// the record what decoding the same text into it would have given, without
// parsing the text again.
template <class T>
uint64_t decodeTracked(std::string_view text, T& out, Trailing trailing = Trailing::Ignore);

// Assigns the fields of `from` named by `fields` (as decodeTracked gives
// them) to `to`.
template <class T>
void copyFields(const T& from, T& to, uint64_t fields);

// One JSON value followed by a line feed. Throws EncodeError on NaN or an
// infinity.
template <class T>
std::string encode(const T& value);

// Streaming writer for answers built by hand, with the same escaping and number
// rules as encode(). Commas are placed automatically.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);

  void string(std::string_view s);
  void number(double v);  // throws EncodeError on NaN and infinities
  void integer(int64_t v);
  void null();
  void boolean(bool b);

  template <class T>
  void value(const T& v);

  // The elements of a float list, without the brackets; the fast path for
  // long series.
  void numbers(const double* v, size_t n);

 private:
  void separate() {
    if (needComma_) out_.push_back(',');
    needComma_ = true;
  }

  std::string& out_;
  // Whether the next value or key in the current container needs a comma.
  // After a container closes, its parent always holds an entry, so one flag
  // suffices for any nesting.
  bool needComma_ = false;
};

}  // namespace varnodel::json

#include "json/decode.h"
#include "json/encode.h"

namespace varnodel::json {

namespace detail {

// One top-level value read by `readValue`, with the trailing rule applied
// and type mismatches turned into DecodeError.
template <class F>
void decodeText(std::string_view text, Trailing trailing, F&& readValue) {
  Reader r(text);
  try {
    readValue(r);
  } catch (Mismatch& m) {
    throw DecodeError(mismatchMessage(m));
  }
  if (trailing == Trailing::WhitespaceOnly) {
    r.skipSpace();
    if (!r.atEnd()) r.syntaxError("after top-level value");
  }
}

}  // namespace detail

template <class T>
void decode(std::string_view text, T& out, Trailing trailing) {
  detail::decodeText(text, trailing, [&out](detail::Reader& r) { detail::read(r, out); });
}

template <class T>
uint64_t decodeTracked(std::string_view text, T& out, Trailing trailing) {
  static_assert(detail::Record<T>, "decodeTracked takes a record");
  static_assert(detail::flatCount<T>() <= 64, "more fields than bits");
  uint64_t set = 0;
  detail::decodeText(text, trailing, [&out, &set](detail::Reader& r) {
    const char c = r.peek();
    if (c == 'n') {
      r.readNull();  // a top-level null changes nothing
    } else {
      detail::readRecord(r, out, c, &set);
    }
  });
  return set;
}

template <class T>
void copyFields(const T& from, T& to, uint64_t fields) {
  unsigned i = 0;
  auto one = [&](auto& dst, const auto& src) {
    if (fields >> i++ & 1) dst = src;
  };
  detail::forEachFieldPair(to, from, one);
}

template <class T>
std::string encode(const T& value) {
  std::string out;
  Writer w(out);
  w.value(value);
  out.push_back('\n');
  return out;
}

template <class T>
void Writer::value(const T& v) {
  detail::write(*this, v);
}

}  // namespace varnodel::json
