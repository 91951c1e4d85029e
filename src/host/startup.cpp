#include "host/startup.h"

#include <cstdio>

int hostMain() {
  std::printf("\n\n\nCorvella Execution Aborted!\n\n%s\n\n", "Unable to find CORVELLA.CFG");
  return 1;
}
