#pragma once

namespace varnodel {

// The entry routine: command line, banner, configuration, database, console
// lines, then serving. Returns only after an internal fault (status 0).
int runServer(int argc, char* argv[]);

// Registers every route and serves port 8010; never returns.
[[noreturn]] void wsServe();

}  // namespace varnodel
