/*
 * Starts the simulator. It parses the command line, creates the gateway with a bus made of the
 * default devices or loaded from the --bus file, then either prints help or runs the server. The
 * bus is built before the help check so the help text lists the devices actually configured; a bad
 * bus file therefore fails even with --help. Exit code 2 marks an argument or bus file error.
 */
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bus_file.h"
#include "options.h"

using namespace korvane::sim;

int main(int argc, char** argv) {
  SimOptions options;
  std::string error;
  const ParseResult parsed = ParseOptions(argc, argv, &options, &error);
  if (parsed == ParseResult::kError) {
    std::fprintf(stderr, "korvane-gwsim: %s\nusage: korvane-gwsim [--port N | --port-index N] [options]; see --help\n",
                 error.c_str());
    return 2;
  }
  // Steady-clock milliseconds serve as the gateway's start time, from which the status text
  // derives uptime.
  const auto now = static_cast<Millis>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
  Gateway gateway(options.gateway, now);
  if (options.bus_file.empty()) {
    AddDefaultDevices(&gateway.GetBus(), options.gateway.write_cycle_ms);
  } else {
    std::ifstream in(options.bus_file);
    if (!in) {
      std::fprintf(stderr, "korvane-gwsim: cannot read %s\n", options.bus_file.c_str());
      return 2;
    }
    // Relative dump paths in the bus file are found next to it; a bare file name gives an empty
    // folder, which means the working folder.
    const std::string folder = std::filesystem::path(options.bus_file).parent_path().string();
    if (!LoadBus(in, options.gateway.write_cycle_ms, &gateway.GetBus(), &error, folder)) {
      std::fprintf(stderr, "korvane-gwsim: %s: %s\n", options.bus_file.c_str(), error.c_str());
      return 2;
    }
  }
  if (parsed == ParseResult::kHelp) {
    std::fputs(HelpText(DescribeBus(gateway.GetBus())).c_str(), stdout);
    return 0;
  }
  return RunServer(options.server, gateway);
}
