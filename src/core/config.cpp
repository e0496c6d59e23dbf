#include "core/config.h"

#include <cctype>

namespace varnodel {

Config globalConfig;

namespace {

// libpq reads an unquoted value up to the next white space, so a value that
// is empty or holds white space, a quote or a backslash must be single-quoted
// with ' and \ escaped; anything else goes in exactly as configured.
std::string connValue(const std::string& v) {
  bool needsQuotes = v.empty();
  for (unsigned char c : v) {
    if (std::isspace(c) || c == '\'' || c == '\\') needsQuotes = true;
  }
  if (!needsQuotes) return v;
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string buildDSN(const PostgresConfig& c, const std::string& password) {
  return "host=" + connValue(c.Host) + " port=" + std::to_string(c.Port) +
         " user=" + connValue(c.User) + " password=" + password +
         " dbname=" + connValue(c.DBName) + " sslmode=" + connValue(c.SSLMode);
}

}  // namespace

std::string PostgresConfig::GetDSN() const { return buildDSN(*this, connValue(Password)); }

// A fixed mask: neither the password nor its length shows in the log.
std::string PostgresConfig::maskedDSN() const { return buildDSN(*this, "********"); }

}  // namespace varnodel
