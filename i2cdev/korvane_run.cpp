// korvane-run: runs a dynamically linked program with /dev/i2c-N standing for the bus
// behind a gateway. It sets the environment of the preloaded library and executes the
// program in its own place, so exit status, signals and descriptors are the program's.
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bus_config.h"

namespace {

using korvane::i2cdev::BusTarget;

// The file name searched for beside this program and under its library folder, and named in the
// error when no copy is found.
constexpr const char* kLibraryName = "libkorvane-i2cdev.so";

void Usage(FILE* out) {
  std::fprintf(out,
               "usage: korvane-run [-H HOST] [-p PORT_INDEX] [-b KBIT] [-t TIMEOUT_MS]\n"
               "                   [--bus N[=HOST:PORT_INDEX]]... [--combined split|sequence] [-v]\n"
               "                   -- PROGRAM [ARGS...]\n"
               "Runs PROGRAM with /dev/i2c-N and /dev/i2c/N (default N = 1) reaching the I2C bus of\n"
               "the gateway at HOST (default 127.0.0.1), port 5000 + 100 x PORT_INDEX (default 0).\n"
               "  -b KBIT            bus bit rate in kbit/s (default 100)\n"
               "  -t TIMEOUT_MS      time-out of every wait for the gateway (default 1000)\n"
               "  --bus N            emulate /dev/i2c-N on HOST and PORT_INDEX; repeatable\n"
               "  --bus N=HOST:IDX   emulate /dev/i2c-N on another gateway; repeatable\n"
               "  --combined MODE    transfers of several messages: split (default) sends each\n"
               "                     message as a transfer of its own; sequence sends them as one\n"
               "                     command sequence with repeated starts, in the sequence\n"
               "                     language of korvane-gwsim\n"
               "  -v                 report gateway errors on stderr\n");
}

// Exit status 2 keeps option errors apart from 127 and 126, which main returns when the library is
// missing or the program cannot be executed.
[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "korvane-run: %s\n", message.c_str());
  Usage(stderr);
  std::exit(2);
}

bool Readable(const std::string& path) { return access(path.c_str(), R_OK) == 0; }

// The preloaded library: named by the environment, beside this program (build tree), or
// in the library folder of its prefix (installed tree).
std::string FindLibrary() {
  // A name from the environment comes back unchecked; main tests that it is readable.
  if (const char* named = std::getenv(korvane::i2cdev::kEnvLibrary)) return named;
  char self[PATH_MAX];
  // readlink does not terminate the text, so one byte is held back and only n bytes are used; a
  // failure gives an empty name, which main reports as a missing library.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  std::string dir(self, static_cast<std::size_t>(n));
  // Cuts the program's own file name, e.g. /opt/k/bin/korvane-run leaves /opt/k/bin;
  // KORVANE_RUN_LIBDIR is then joined to that folder as a relative path.
  dir.erase(dir.rfind('/'));
  for (const std::string& candidate :
       {dir + "/" + kLibraryName, dir + "/" + KORVANE_RUN_LIBDIR + "/" + kLibraryName}) {
    if (Readable(candidate)) return candidate;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  std::string host = "127.0.0.1";
  long port_index = 0;
  long kbit = 100;
  long timeout_ms = 1000;
  std::string combined = "split";
  bool verbose = false;
  std::vector<std::string> bus_args;

  int i = 1;
  // Shares i with the loop: it steps i onto the option's value, so the loop resumes after it, and
  // fails when the option is the last argument.
  auto value = [&](const char* option) -> std::string {
    if (i + 1 >= argc) Fail(std::string(option) + " needs a value");
    return argv[++i];
  };
  // Parsing stops at "--" (skipped) or at the first argument not starting with '-', leaving i on
  // the program name; a lone "-" is an unknown option.
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      ++i;
      break;
    }
    if (arg == "-h" || arg == "--help") {
      Usage(stdout);
      return 0;
    }
    if (arg == "-H") {
      host = value("-H");
      if (host.empty()) Fail("-H needs a host");
    } else if (arg == "-p") {
      if (!korvane::i2cdev::ParseNumber(value("-p"), 0, 99, &port_index)) Fail("-p takes a port index 0 to 99");
    } else if (arg == "-b") {
      if (!korvane::i2cdev::ParseNumber(value("-b"), 1, 3400, &kbit)) Fail("-b takes a bit rate of 1 to 3400 kbit/s");
    } else if (arg == "-t") {
      if (!korvane::i2cdev::ParseNumber(value("-t"), 1, 3600000, &timeout_ms)) Fail("-t takes a time-out in ms");
    } else if (arg == "--bus") {
      bus_args.push_back(value("--bus"));
    } else if (arg == "--combined") {
      combined = value("--combined");
      if (combined != "split" && combined != "sequence") Fail("--combined takes split or sequence");
    } else if (arg == "-v") {
      verbose = true;
    } else if (!arg.empty() && arg[0] == '-') {
      Fail("unknown option " + arg);
    } else {
      break;
    }
  }
  if (i >= argc) Fail("no program to run");

  // Buses given by number alone take -H and -p, whichever order the options came in.
  std::vector<BusTarget> buses;
  // Without any --bus, bus 1 alone is emulated.
  if (bus_args.empty()) bus_args.push_back("1");
  for (const std::string& b : bus_args) {
    const std::string spec = b.find('=') == std::string::npos ? b + "=[" + host + "]:" + std::to_string(port_index) : b;
    std::string error;
    std::vector<BusTarget> one;
    // Each spec must yield exactly one bus; the parser's own message is shown when it gave one.
    if (!korvane::i2cdev::ParseBuses(spec, &one, &error) || one.size() != 1) Fail(error.empty() ? "bad --bus " + b : error);
    for (const BusTarget& known : buses)
      if (known.bus == one[0].bus) Fail("bus " + std::to_string(known.bus) + " is given twice");
    buses.push_back(one[0]);
  }

  const std::string library = FindLibrary();
  // Readable is tested again because a library named by the environment is not checked in
  // FindLibrary.
  if (library.empty() || !Readable(library)) {
    std::fprintf(stderr, "korvane-run: cannot find %s (set %s)\n", kLibraryName, korvane::i2cdev::kEnvLibrary);
    return 127;
  }
  std::string preload = library;
  // The library goes first in LD_PRELOAD so its open, read and ioctl take precedence over those of
  // libraries preloaded earlier.
  if (const char* earlier = std::getenv("LD_PRELOAD"); earlier != nullptr && *earlier != '\0')
    preload += std::string(" ") + earlier;

  setenv("LD_PRELOAD", preload.c_str(), 1);
  setenv(korvane::i2cdev::kEnvBuses, korvane::i2cdev::FormatBuses(buses).c_str(), 1);
  // The library takes bits per second: -b 400 becomes 400000.
  setenv(korvane::i2cdev::kEnvBitrate, std::to_string(kbit * 1000).c_str(), 1);
  setenv(korvane::i2cdev::kEnvTimeout, std::to_string(timeout_ms).c_str(), 1);
  setenv(korvane::i2cdev::kEnvCombined, combined.c_str(), 1);
  setenv(korvane::i2cdev::kEnvVerbose, verbose ? "1" : "0", 1);

  // execvp searches PATH and replaces this process; argv stays null-terminated, so the program
  // gets its own name and arguments. It returns only on failure.
  execvp(argv[i], argv + i);
  const int error = errno;
  std::fprintf(stderr, "korvane-run: %s: %s\n", argv[i], std::strerror(error));
  // As a shell does: 127 when the program is not found, 126 when it exists but cannot run.
  return error == ENOENT ? 127 : 126;
}
