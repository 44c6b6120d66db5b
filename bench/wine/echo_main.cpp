// korvane-echo-gateway [FIRST_INDEX]: the benchmark's echo gateway as a process of its own, for
// clients that run elsewhere (under Wine). Listens on 127.0.0.1, port 5000 + 100 * index for
// the first free index from FIRST_INDEX (default 97) down, prints "listening on port index N"
// and serves until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "echo_gateway.h"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  // Blocked before the gateway's thread starts, so that only sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  korvane::bench::EchoGateway gateway;
  if (!gateway.Start(argc > 1 ? std::atoi(argv[1]) : 97)) {
    std::fprintf(stderr, "korvane-echo-gateway: %s\n", gateway.error().c_str());
    return 1;
  }
  std::printf("listening on port index %d\n", gateway.port_index());
  std::fflush(stdout);
  int signal = 0;
  sigwait(&stop, &signal);
  gateway.Stop();
  return 0;
}
