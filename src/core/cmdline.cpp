/*
 * Parses the command line: scanFlags stops at the first positional argument and ends the process
 * at the first flag it meets, since no flag is defined; saveIntervalFrom reads the save interval
 * from what it leaves.
 */
#include "core/cmdline.h"

#include "core/text.h"

namespace varnodel {

FlagScan scanFlags(const std::vector<std::string>& args) {
  FlagScan scan;
  const std::string program = args.empty() ? std::string("varnodel") : args[0];
  const std::string usage = "Usage of " + program + ":\n";
  size_t i = 1;
  for (; i < args.size(); ++i) {
    const std::string& s = args[i];
    // A lone "-" or any word not starting with '-' is the first positional argument.
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      scan.exit = true;
      scan.exitStatus = 2;
      scan.stderrText = "bad flag syntax: " + s + "\n" + usage;
      return scan;
    }
    // Only the part before '=' is judged, so "--help=x" still gives usage with status 0.
    name = name.substr(0, name.find('='));
    scan.exit = true;
    if (name == "h" || name == "help") {
      scan.exitStatus = 0;
      scan.stderrText = usage;
    } else {
      scan.exitStatus = 2;
      scan.stderrText = "flag provided but not defined: -" + name + "\n" + usage;
    }
    return scan;
  }
  // With empty args, i is 1 and the min gives 0, so positional stays empty instead of starting
  // past the end.
  scan.positional.assign(args.begin() + static_cast<long>(std::min(i, args.size())), args.end());
  return scan;
}

long long saveIntervalFrom(const std::vector<std::string>& positional, long long current) {
  if (positional.size() >= 2) {
    const text::ParsedInt p = text::parseInteger(positional[1]);
    if (p.outcome == text::ParsedInt::Ok && p.value > 0) current = p.value;
  }
  // Applied after the parse: {"x","30"} gives 5, {"t","30"} gives 30, {"t","0"} keeps current.
  if (positional.empty() || positional[0] != "t") current = 5;
  return current;
}

}  // namespace varnodel
