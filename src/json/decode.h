/*
 * Decodes JSON into C++ values by choosing a reader from the static type. read() peeks at the next
 * character and handles null itself. Otherwise it picks the string, bool, number, list, map or
 * record path, and each of these calls read() again for nested values. A well-formed value of the
 * wrong type makes the Reader throw Mismatch. readRecord adds its field name and record type as
 * the exception passes out, so a nested failure names the full dotted path.
 */
#pragma once
// Typed decoding on top of the scanner: fills a C++ value in place.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "json/reader.h"
#include "json/record.h"

namespace varnodel::json::detail {

std::string mismatchMessage(const Mismatch& m);

inline bool numberStart(char c) { return c == '-' || Reader::isDigit(c); }

template <class T>
void read(Reader& r, T& out);

template <class T>
void readInteger(Reader& r, T& out, char c) {
  if (!numberStart(c)) r.mismatch(typeName<T>());
  bool integral;
  const std::string_view t = r.readNumberText(integral);
  T v{};
  // from_chars fails on out-of-range text and rejects '-' for unsigned types, so "300" into
  // uint8_t and "-1" into uint32_t both become a Mismatch.
  const auto res = std::from_chars(t.data(), t.data() + t.size(), v);
  // Only integers written without fraction or exponent, and within range.
  if (!integral || res.ec != std::errc() || res.ptr != t.data() + t.size())
    throw Mismatch{"number " + std::string(t), typeName<T>(), {}, {}};
  out = v;
}

template <class T>
void readList(Reader& r, T& out, char c) {
  using E = typename T::value_type;
  static_assert(!std::is_same_v<E, bool>, "std::vector<bool> is not supported");
  if (c != '[') r.mismatch(typeName<T>());
  // Float lists take the Reader's batch path, which also turns null elements into 0.
  if constexpr (std::is_same_v<E, double>) {
    r.readDoubles(out);
  } else {
    r.beginArray();
    out.clear();
    while (r.nextElement()) {
      // Each element is default-constructed first, so a null element, which read() leaves as it
      // is, keeps the element's default.
      out.emplace_back();
      read(r, out.back());
    }
  }
}

template <class T>
void readMap(Reader& r, T& out, char c) {
  if (c != '{') r.mismatch(typeName<T>());
  r.beginObject();
  std::string_view k;
  while (r.nextKey(k)) {
    // The copy is needed because an escaped key lives in the Reader's scratch buffer, which the
    // next key read overwrites, even one nested inside this value.
    std::string key(k);  // the view does not outlive the value's own keys
    // Each value is read into a fresh default, so a repeated key replaces the earlier entry
    // instead of merging into it. Entries already in out that the text does not name are kept.
    typename T::mapped_type v{};
    read(r, v);
    out.insert_or_assign(std::move(key), std::move(v));
  }
}

// `set`, when given, collects the fields the text set (see decodeTracked).
template <class T>
void readRecord(Reader& r, T& out, char c, uint64_t* set = nullptr) {
  if (c != '{') r.mismatch(typeName<T>());
  constexpr const auto& keys = kKeys<T>;
  r.beginObject();
  std::string_view k;
  while (r.nextKey(k)) {
    const size_t idx = findKey(keys.data(), keys.size(), k);
    // Unknown keys are skipped whole, nested containers included.
    if (idx == kNoField) {
      r.skipValue();
      continue;
    }
    try {
      size_t i = 0;
      // forEachField visits every field in declared order. The counter i picks the one at idx, so
      // one generic lambda serves members of every type.
      auto one = [&](std::string_view, auto& member, unsigned) {
        if (i++ != idx) return;
        if (set) {
          using M = std::remove_reference_t<decltype(member)>;
          constexpr bool nullSets = IsVector<M>::value || IsStringMap<M>::value || IsOptional<M>::value;
          // A null counts as setting a field only for a list, map or optional, because read()
          // leaves other members unchanged on null.
          if (nullSets || r.peek() != 'n') *set |= uint64_t{1} << idx;
        }
        read(r, member);
      };
      forEachField(out, one);
    } catch (Mismatch& m) {
      // Paths are built innermost first: a failure in field b of a record held in field a ends up
      // as "a.b".
      m.path = m.path.empty() ? std::string(keys[idx]) : std::string(keys[idx]) + "." + m.path;
      m.record = typeName<T>();
      throw;
    }
  }
}

template <class T>
void read(Reader& r, T& out) {
  const char c = r.peek();
  if constexpr (IsOptional<T>::value) {
    if (c == 'n') {
      r.readNull();
      out.reset();
      return;
    }
    // An empty optional gets a default value before reading, while a present one is read in place,
    // so a partial object merges into what it already held.
    if (!out) out.emplace();
    read(r, *out);
  } else {
    if (c == 'n') {
      // null leaves a value as it was, but empties a list or map
      r.readNull();
      if constexpr (IsVector<T>::value || IsStringMap<T>::value) out.clear();
      return;
    }
    if constexpr (std::is_same_v<T, std::string>) {
      if (c != '"') r.mismatch("string");
      r.readString(out);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (c != 't' && c != 'f') r.mismatch("bool");
      out = r.readBool();
    } else if constexpr (std::is_same_v<T, double>) {
      if (!numberStart(c)) r.mismatch("float64");
      out = r.readDouble();
    } else if constexpr (std::is_integral_v<T>) {
      readInteger(r, out, c);
    } else if constexpr (IsVector<T>::value) {
      readList(r, out, c);
    } else if constexpr (IsStringMap<T>::value) {
      readMap(r, out, c);
    } else if constexpr (Record<T>) {
      readRecord(r, out, c);
    } else {
      static_assert(kAlwaysFalse<T>, "type not supported by the JSON reader");
    }
  }
}

}  // namespace varnodel::json::detail
