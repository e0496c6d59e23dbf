#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "core/config.h"

namespace varnodel {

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
    if (what.find("retention_days") != std::string::npos)
      throw std::runtime_error("invalid retention_days: must be a positive number of days (" + what + ")");
    if (what.find("retention_sweep_seconds") != std::string::npos)
      throw std::runtime_error("invalid retention_sweep_seconds: must be a positive whole number (" + what + ")");
    throw std::runtime_error(what);
  }
  if (cfg.RetentionDays && !(std::isfinite(*cfg.RetentionDays) && *cfg.RetentionDays > 0)) {
    throw std::runtime_error("invalid retention_days: must be a positive number of days");
  }
  if (cfg.RetentionSweepSeconds && *cfg.RetentionSweepSeconds <= 0) {
    throw std::runtime_error("invalid retention_sweep_seconds: must be a positive whole number");
  }
  return cfg;
}

}  // namespace varnodel
