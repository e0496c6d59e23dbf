// varnodel-sim: simulated instrument PCs for a varnodel server. See
// `varnodel-sim --help` and instrument.h for what a simulated PC does.
#include <exception>
#include <iostream>
#include <variant>

#include "options.h"
#include "simulation.h"

int main(int argc, char** argv) {
  using namespace varnodel::sim;
  auto parsed = parseOptions(argc, argv);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    (exit->status == 0 ? std::cout : std::cerr) << exit->text << std::flush;
    return exit->status;
  }
  try {
    Simulation sim(std::get<SimOptions>(std::move(parsed)));
    return sim.run();
  } catch (const std::exception& e) {
    // Set-up failed before any connection: an unwritable --latency-log.
    std::cerr << "varnodel-sim: " << e.what() << "\n";
    return kExitUsage;
  }
}
