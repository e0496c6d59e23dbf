#include <cerrno>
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
    throw std::runtime_error(e.what());
  }
  return cfg;
}

}  // namespace varnodel
