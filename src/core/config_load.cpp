/*
 * Loads the configuration file into a Config. It reads the whole file and decodes it with trailing
 * content ignored. A decoder error whose message names a range-checked key becomes an "invalid
 * <key>" message. The decoded retention and time-out values are then range-checked here.
 */
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "core/config.h"

namespace varnodel {

namespace {

// Settings that take a positive whole number of seconds.
constexpr const char* kWholeSecondKeys[] = {"retention_sweep_seconds", "http_header_timeout_seconds",
                                            "http_idle_timeout_seconds"};

}  // namespace

Config LoadConfig(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("open " + path + ": " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  Config cfg;
  try {
    json::decode(text.str(), cfg, json::Trailing::Ignore);
  } catch (const json::DecodeError& e) {
    const std::string what = e.what();
    // The key is found by searching the decoder's message text, and retention_days is tried first,
    // so a message naming two keys reports that one.
    if (what.find("retention_days") != std::string::npos)
      throw std::runtime_error("invalid retention_days: must be a positive number of days (" + what + ")");
    for (const char* key : kWholeSecondKeys) {
      if (what.find(key) != std::string::npos)
        throw std::runtime_error(std::string("invalid ") + key + ": must be a positive whole number (" + what + ")");
    }
    throw std::runtime_error(what);
  }
  // The negated test also rejects NaN and infinity: 0, -1 and NaN all fail.
  if (cfg.RetentionDays && !(std::isfinite(*cfg.RetentionDays) && *cfg.RetentionDays > 0)) {
    throw std::runtime_error("invalid retention_days: must be a positive number of days");
  }
  // Must stay in the same order as kWholeSecondKeys, which supplies the key for the message; an
  // http_idle_timeout_seconds of 0 fails here.
  const std::optional<int64_t>* wholeSeconds[] = {&cfg.RetentionSweepSeconds, &cfg.HttpHeaderTimeoutSeconds,
                                                  &cfg.HttpIdleTimeoutSeconds};
  for (size_t i = 0; i < std::size(kWholeSecondKeys); ++i) {
    if (*wholeSeconds[i] && **wholeSeconds[i] <= 0)
      throw std::runtime_error(std::string("invalid ") + kWholeSecondKeys[i] + ": must be a positive whole number");
  }
  return cfg;
}

}  // namespace varnodel
