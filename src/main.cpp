#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/startup.h"
#include "platform/socket.h"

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
  // as descriptor 3, or in a tmux window of its own with the exchange's socket to call; nobody
  // else starts it so.
  if ((argc == 3 || (argc == 5 && std::strcmp(argv[3], "--exchange") == 0)) && std::strcmp(argv[1], "--node") == 0) {
    int node = std::atoi(argv[2]);
    if (node < 1 || node > 32) return 2;
    if (argc == 3) return hostMain(node, 3);
    int control = lineConnectLocal(argv[4]);
    if (control < 0 || lineSendNote(control, "N" + std::string(argv[2])) != 0) {
      std::fprintf(stderr, "corvella: node %d cannot reach its exchange\n", node);
      return 1;
    }
    return hostMain(node, control);
  }
  if (argc > 1) {
    std::fputs(usageText, stderr);
    return 2;
  }
  return hostMain(0, -1);
}
