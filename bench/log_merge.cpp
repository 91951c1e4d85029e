// Activity log costs: a committed line (fflush + fsync) and the merge of one call into logs of
// growing size, each against a plain copy of the same bytes into a new file with fsync, in the
// same directory and alternated (median of 5). Run by hand: build/bench_log_merge [directory]
// (default: a new directory in /tmp; give one on the disk to measure the disk).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "config/settings.h"
#include "log/log.h"
#include "platform/dosfs.h"

namespace fs = std::filesystem;

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The plain copy: both files into a new one through a 1 MiB buffer, then fsync.
double plainCopyMs(const std::string& directory) {
  auto start = std::chrono::steady_clock::now();
  int out = open((directory + "/PLAIN.CPY").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  static char block[1 << 20];
  for (const char* name : {"/CORVELLA.TMP", "/CORVELLA.LOG"}) {
    int in = open((directory + name).c_str(), O_RDONLY);
    for (ssize_t n; (n = read(in, block, sizeof block)) > 0;)
      if (write(out, block, size_t(n)) != n) break;
    close(in);
  }
  fsync(out);
  close(out);
  double ms = secondsSince(start) * 1000;
  unlink((directory + "/PLAIN.CPY").c_str());
  return ms;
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
  static Config config{};
  static ActivityLog log;
  std::strcpy(config.bootDirectory, "C:\\");
  config.bootDrive = 2;
  config.startDrive = 2;
  std::strcpy(config.startDirectory, "C:\\");
  const int32_t connectSpeed = 2400;

  const int lineCount = 200;
  char first[] = "Bench", last[] = "Caller";
  logLogon(log, config, first, last, 0, connectSpeed);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < lineCount; ++i) logLine(log, "\tDownload of REPORT.TXT successful\n");
  std::printf("logLine (committed): %.3f ms a line over %d lines\n", secondsSince(start) * 1000 / lineCount, lineCount);
  logLogoff(log, config, 0);

  for (long megabytes : {1L, 10L, 100L}) {
    std::string line = "\tDownload of SOMEFILE.ZIP successful\n";
    std::vector<double> merges, copies;
    for (int round = 0; round < 5; ++round) {
      {
        std::ofstream out(directory + "/CORVELLA.LOG", std::ios::binary | std::ios::trunc);
        for (long written = 0; written < megabytes * 1024 * 1024; written += long(line.size())) out << line;
      }
      logLogon(log, config, first, last, 0, connectSpeed);
      logLine(log, "\tOff normally on Thu Jan 02 14:05:09 1992\n");
      copies.push_back(plainCopyMs(directory));
      start = std::chrono::steady_clock::now();
      logLogoff(log, config, 0);
      merges.push_back(secondsSince(start) * 1000);
    }
    double merge = median(merges), copy = median(copies);
    std::printf("log-off merge into a %ld MB log: %.1f ms, plain copy with fsync %.1f ms: %.2f times\n",
                megabytes, merge, copy, merge / copy);
  }
  if (argc <= 1) fs::remove_all(directory);
  return 0;
}
