/*
 * Encodes C++ values as JSON through write(), which picks a writer from the static type and calls
 * itself again for list elements, optional contents, map values and record fields. isEmpty decides
 * which fields flagged kOmitEmpty are left out.
 */
#pragma once
// Typed encoding on top of json::Writer.
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "json/record.h"

namespace varnodel::json::detail {

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value || IsStringMap<T>::value)
    return v.empty();
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else
    return false;
}

template <class T>
void write(Writer& w, const T& v) {
  // bool is tested first because it is also an integral type and would otherwise be written as the
  // number 0 or 1.
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    w.string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    w.number(static_cast<double>(v));
  } else if constexpr (std::is_integral_v<T>) {
    // Only unsigned types at least as wide as int64_t can exceed its range, so narrower ones skip
    // the check. For example, 2^63 as uint64_t throws instead of being written as a negative
    // number.
    if constexpr (std::is_unsigned_v<T> && sizeof(T) >= sizeof(int64_t)) {
      if (v > static_cast<T>(std::numeric_limits<int64_t>::max()))
        throw EncodeError("json: unsigned value out of the 64-bit signed range");
    }
    w.integer(static_cast<int64_t>(v));
  } else if constexpr (IsVector<T>::value) {
    w.beginArray();
    if constexpr (std::is_same_v<typename T::value_type, double>) {
      w.numbers(v.data(), v.size());
    } else {
      for (const auto& e : v) write(w, e);
    }
    w.endArray();
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      write(w, *v);
    else
      w.null();
  } else if constexpr (IsStringMap<T>::value) {
    // std::map orders std::string keys by unsigned bytes: sorted byte order.
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      write(w, e);
    }
    w.endObject();
  } else if constexpr (Record<T>) {
    w.beginObject();
    auto one = [&w](std::string_view key, const auto& member, unsigned flags) {
      // Omission applies only to the member itself: isEmpty is false for records, so an embedded
      // record with no content is still written as {}.
      if ((flags & kOmitEmpty) && isEmpty(member)) return;
      w.key(key);
      write(w, member);
    };
    forEachField(v, one);
    w.endObject();
  } else {
    static_assert(kAlwaysFalse<T>, "type not supported by the JSON writer");
  }
}

}  // namespace varnodel::json::detail
