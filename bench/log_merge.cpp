// Activity log costs: a committed line (fflush + fsync) and the merge of one call into logs of
// growing size. Run by hand: build/bench_log_merge [directory] (default: a new directory in /tmp).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "config/settings.h"
#include "log/log.h"
#include "platform/dosfs.h"

namespace fs = std::filesystem;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory;
  if (argc > 1) {
    directory = argv[1];
  } else {
    char pattern[] = "/tmp/corvella-bench-log-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return 1;
    directory = pattern;
  }
  if (dosInit(directory.c_str()) != 0) return 1;
  std::strcpy(settings.bootDirectory, "C:\\");
  settings.bootDrive = 2;
  settings.startDrive = 2;
  std::strcpy(settings.startDirectory, "C:\\");
  settings.connectSpeed = 2400;

  const int lineCount = 200;
  char first[] = "Bench", last[] = "Caller";
  logLogon(first, last);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lineCount; ++i) logLine("\tDownload of REPORT.TXT successful\n");
  std::printf("logLine (committed): %.3f ms a line over %d lines\n", secondsSince(start) * 1000 / lineCount, lineCount);
  logLogoff(0);

  for (long megabytes : {1L, 10L, 100L}) {
    std::string line = "\tDownload of SOMEFILE.ZIP successful\n";
    {
      std::ofstream out(directory + "/CORVELLA.LOG", std::ios::binary | std::ios::trunc);
      for (long written = 0; written < megabytes * 1024 * 1024; written += long(line.size())) out << line;
    }
    logLogon(first, last);
    start = std::chrono::steady_clock::now();
    logLogoff(0);
    std::printf("log-off merge into a %ld MB log: %.1f ms\n", megabytes, secondsSince(start) * 1000);
  }
  if (argc <= 1) fs::remove_all(directory);
  return 0;
}
