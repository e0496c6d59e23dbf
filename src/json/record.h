#pragma once
// Compile-time walk over the declared fields of a record, with embedded
// records flattened in place. Shared by the reader and the writer.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

namespace varnodel::json::detail {

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class Rec>
inline constexpr auto kFields = Rec::jsonFields();

// --- visiting every flattened field: f(key, member, flags) ---

template <class Obj, class F>
void forEachField(Obj& obj, F& f);

template <class Obj, class F, class T, class M>
void visitOne(Obj& obj, F& f, const Field<T, M>& fd) {
  f(fd.key, obj.*fd.member, fd.flags);
}
template <class Obj, class F, class T, class M>
void visitOne(Obj& obj, F& f, const Embed<T, M>& e) {
  forEachField(obj.*e.member, f);
}

template <class Obj, class F>
void forEachField(Obj& obj, F& f) {
  using Rec = std::remove_const_t<Obj>;
  std::apply([&](const auto&... fd) { (visitOne(obj, f, fd), ...); }, kFields<Rec>);
}

// --- the same field of two objects side by side: f(memberOfA, memberOfB) ---

template <class Obj, class F>
void forEachFieldPair(Obj& a, const Obj& b, F& f);

template <class Obj, class F, class T, class M>
void visitPair(Obj& a, const Obj& b, F& f, const Field<T, M>& fd) {
  f(a.*fd.member, b.*fd.member);
}
template <class Obj, class F, class T, class M>
void visitPair(Obj& a, const Obj& b, F& f, const Embed<T, M>& e) {
  forEachFieldPair(a.*e.member, b.*e.member, f);
}

template <class Obj, class F>
void forEachFieldPair(Obj& a, const Obj& b, F& f) {
  std::apply([&](const auto&... fd) { (visitPair(a, b, f, fd), ...); }, kFields<Obj>);
}

// --- the flattened key list, in declared order ---

template <class Rec>
constexpr size_t flatCount();

template <class T, class M>
constexpr size_t countOne(const Field<T, M>*) {
  return 1;
}
template <class T, class M>
constexpr size_t countOne(const Embed<T, M>*) {
  return flatCount<M>();
}
template <class Rec>
constexpr size_t flatCount() {
  return std::apply([](const auto&... fd) { return (size_t{0} + ... + countOne(&fd)); },
                    kFields<Rec>);
}

template <class Rec>
constexpr void collectKeys(std::string_view* out, size_t& n);

template <class T, class M>
constexpr void collectOne(const Field<T, M>& fd, std::string_view* out, size_t& n) {
  out[n++] = fd.key;
}
template <class T, class M>
constexpr void collectOne(const Embed<T, M>&, std::string_view* out, size_t& n) {
  collectKeys<M>(out, n);
}
template <class Rec>
constexpr void collectKeys(std::string_view* out, size_t& n) {
  std::apply([&](const auto&... fd) { (collectOne(fd, out, n), ...); }, kFields<Rec>);
}

template <class Rec>
constexpr auto flatKeys() {
  std::array<std::string_view, flatCount<Rec>()> keys{};
  size_t n = 0;
  collectKeys<Rec>(keys.data(), n);
  return keys;
}
template <class Rec>
inline constexpr auto kKeys = flatKeys<Rec>();

inline constexpr size_t kNoField = static_cast<size_t>(-1);

// Index of the field for a JSON key: an exact match first, else the first
// field equal to it ignoring ASCII letter case; kNoField if none.
size_t findKey(const std::string_view* keys, size_t n, std::string_view key);

// --- type names for error messages ---

// Unqualified name of a record type.
std::string recordName(const std::type_info& type);

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (std::is_same_v<T, double>) {
    return "float64";
  } else if constexpr (std::is_integral_v<T>) {
    return (std::is_signed_v<T> ? "int" : "uint") + std::to_string(8 * sizeof(T));
  } else if constexpr (IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (IsOptional<T>::value) {
    return typeName<typename T::value_type>();
  } else if constexpr (IsStringMap<T>::value) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else {
    return recordName(typeid(T));
  }
}

}  // namespace varnodel::json::detail
