#include "message.h"

#include <chrono>
#include <cmath>

namespace varnodel::sim {

namespace {

// The X axis: wavelengths in nm, 200 nm upwards in 0.2 nm steps.
double wavelength(size_t k) { return 200.0 + 0.2 * static_cast<double>(k); }

double gauss(double x, double centre, double width) {
  double d = (x - centre) / width;
  return std::exp(-0.5 * d * d);
}

// For the positive values made here: an integer conversion is inlined where
// std::round is a library call, and this runs for every value of every frame.
double roundTo(double v, double scale) {
  return static_cast<double>(static_cast<int64_t>(v * scale + 0.5)) / scale;
}

}  // namespace

SimulatedDevice::SimulatedDevice(DeviceIdentity id, int values, int decimals, unsigned seed)
    : rng_(seed + 1), scale_(std::pow(10.0, decimals)) {
  msg_.PcMAC = std::move(id.pcMac);
  msg_.SN = std::move(id.sn);
  msg_.USBPortID = std::move(id.usbPort);
  msg_.CHX = std::move(id.chx);
  msg_.MType = std::move(id.mtype);
  msg_.NumChannels = msg_.CHX == "0" ? "1" : "2";
  msg_.OV_Mode = "0";

  const size_t n = values > 0 ? static_cast<size_t>(values) : 0;
  // Axis frame: the X axis at the even positions, rising. The odd positions
  // are not stored; they repeat the wavelength so that every value is
  // positive. The server takes the frame for an axis when position 200 minus
  // position 99 is at least 1: here 220 - 209.8.
  axis_.resize(n);
  for (size_t i = 0; i < n; ++i) axis_[i] = roundTo(wavelength(i / 2), 100);

  // Data frame: a sample spectrum with a few emission lines over a dark
  // baseline and a broad lamp reference. With CHX "0" the frame is one series
  // at every position; otherwise sample and reference are interleaved.
  std::minstd_rand shape(seed * 7919u + 17u);
  auto uniform = [&shape](double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(shape() - shape.min()) /
                    static_cast<double>(shape.max() - shape.min());
  };
  struct Line { double centre, width, height; };
  std::vector<Line> lines(4);
  for (auto& l : lines) l = {uniform(250, 580), uniform(3, 25), uniform(2000, 20000)};
  auto sample = [&lines](double x) {
    double v = 500;
    for (const auto& l : lines) v += l.height * gauss(x, l.centre, l.width);
    return v;
  };
  auto reference = [](double x) { return 300 + 8000 * gauss(x, 450, 110); };

  spectrum_.resize(n);
  const bool oneSeries = msg_.CHX == "0";
  for (size_t i = 0; i < n; ++i) {
    if (oneSeries)
      spectrum_[i] = sample(200.0 + 0.1 * static_cast<double>(i));
    else
      spectrum_[i] = (i % 2 == 0) ? sample(wavelength(i / 2)) : reference(wavelength(i / 2));
  }
  msg_.Data.reserve(n);
}

int64_t SimulatedDevice::stamp() {
  using namespace std::chrono;
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  lastStamp_ = now > lastStamp_ ? now : lastStamp_ + 1;
  msg_.Unixtime1 = std::to_string(lastStamp_);
  msg_.Packagesnum = std::to_string(++packages_);
  return lastStamp_;
}

void SimulatedDevice::write(std::string& out) {
  out.clear();
  json::Writer w(out);
  w.value(msg_);
}

int64_t SimulatedDevice::axisFrame(std::string& out) {
  int64_t t = stamp();
  msg_.Commands1 = kMeasurement;
  msg_.Commands2 = kAxisMark;
  msg_.Data = axis_;
  write(out);
  return t;
}

int64_t SimulatedDevice::dataFrame(std::string& out) {
  int64_t t = stamp();
  msg_.Commands1 = kMeasurement;
  msg_.Commands2 = kDataMark;
  // Intensity drifts slowly (a lamp warming up and cooling) and every point
  // carries shot-like noise, so successive frames differ as real ones do.
  const double drift = 1.0 + 0.05 * std::sin(static_cast<double>(packages_) * 0.05);
  msg_.Data.resize(spectrum_.size());
  for (size_t i = 0; i < spectrum_.size(); ++i) {
    const double base = spectrum_[i] * drift;
    // Two 15-bit uniforms from one draw; their sum is triangular in (-1, 1).
    const uint32_t r = static_cast<uint32_t>(rng_());
    const double u = static_cast<double>((r & 0x7fff) + ((r >> 15) & 0x7fff)) / 32767.0 - 1.0;
    msg_.Data[i] = roundTo(base + u * (0.01 * base + 3.0), scale_);
  }
  write(out);
  return t;
}

int64_t SimulatedDevice::echoRequest(std::string& out) {
  int64_t t = stamp();
  msg_.Commands1 = kEchoRequest;
  msg_.Commands2.clear();
  msg_.Data.clear();
  write(out);
  return t;
}

}  // namespace varnodel::sim
