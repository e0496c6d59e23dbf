/*
 * Implements the non-template helpers of the record layer: key lookup with an ASCII
 * case-insensitive fallback, unqualified record type names, and the decode error text built from a
 * Mismatch.
 */
#include "json/json.h"

#if __has_include(<cxxabi.h>)
#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#endif

namespace varnodel::json::detail {

namespace {

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

}  // namespace

// The exact pass finishes before the folding pass, so an exact key wins over an earlier field that
// only matches ignoring case: keys {"Port", "port"} with "port" give 1.
size_t findKey(const std::string_view* keys, size_t n, std::string_view key) {
  for (size_t i = 0; i < n; ++i)
    if (keys[i] == key) return i;
  for (size_t i = 0; i < n; ++i)
    if (equalFoldAscii(keys[i], key)) return i;
  return kNoField;
}

std::string recordName(const std::type_info& type) {
  std::string name = type.name();
#if __has_include(<cxxabi.h>)
  // Without cxxabi.h, or when demangling fails, the raw type_info name is kept.
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), &std::free);
  if (status == 0 && demangled) name = demangled.get();
#endif
  // Drop the namespaces: "varnodel::SendMSG_BYPC" reads as "SendMSG_BYPC".
  if (name.find('<') == std::string::npos) {
    const size_t colon = name.rfind("::");
    if (colon != std::string::npos) name.erase(0, colon + 2);
  }
  return name;
}

std::string mismatchMessage(const Mismatch& m) {
  // With path "postgres.port" and record "Config" this gives "field Config.postgres.port"; an
  // empty path gives just "value".
  std::string where = m.path.empty() ? "value" : "field " + m.record + "." + m.path;
  return "json: cannot unmarshal " + m.jsonKind + " into " + where + " of type " + m.target;
}

}  // namespace varnodel::json::detail
