#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/startup.h"

namespace {

constexpr const char* usageText =
    "Usage: corvella [--help | --version]\n"
    "Runs the dial-in host in the current directory, its boot directory, which holds\n"
    "CORVELLA.CFG. See corvella(8) and corvella.cfg(5).\n";

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("corvella %s\n", CORVELLA_VERSION);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(usageText, stdout);
    return 0;
  }
  // A node of a host with several nodes, started by the host's exchange with its control socket
  // as descriptor 3; nobody else starts it so.
  if (argc == 3 && std::strcmp(argv[1], "--node") == 0) {
    int node = std::atoi(argv[2]);
    if (node >= 1 && node <= 32) return hostMain(node, 3);
  }
  if (argc > 1) {
    std::fputs(usageText, stderr);
    return 2;
  }
  return hostMain(0, -1);
}
