#pragma once
#include <string>
#include <vector>

namespace varnodel {

// Outcome of the flag scan: either an exit (help or an undefined flag) with
// the lines for standard error, or the positional arguments.
struct FlagScan {
  bool exit = false;
  int exitStatus = 0;
  std::string stderrText;
  std::vector<std::string> positional;
};

// No flags are defined: any flag before the first positional argument ends
// the process, help flags with status 0, everything else with status 2.
FlagScan scanFlags(const std::vector<std::string>& args);

// The save interval the positional arguments give, starting from `current`:
// "t" followed by a positive integer sets it, "t" alone keeps it, anything
// else gives 5.
long long saveIntervalFrom(const std::vector<std::string>& positional, long long current);

}  // namespace varnodel
