#pragma once
// A measurement frame as an instrument sends it, for the benchmarks that
// decode one: 4,096 values drawn from a fixed seed, each printed with
// `format` (for instance "%.0f" or "%.4f").
#include <cstdio>
#include <random>
#include <string>

namespace varnodel::bench {

inline std::string sampleFrameMessage(const char* format) {
  std::string s =
      R"({"Unixtime1":"1717171717123","commands1":"1001","PcMAC":"00-1A-2B-3C-4D-5E","SN":"SN20240601",)"
      R"("USBPortID":"3","commands2":"0000","CHX":"1","NumChannels":"2","Packagesnum":"4096","MType":"1",)"
      R"("OV_Mode":"0","Data":[)";
  std::mt19937 rng(42);
  std::uniform_real_distribution<double> dist(100.0, 9999.0);
  char buf[32];
  for (int i = 0; i < 4096; ++i) {
    if (i) s.push_back(',');
    std::snprintf(buf, sizeof buf, format, dist(rng));
    s += buf;
  }
  s += "]}";
  return s;
}

}  // namespace varnodel::bench
