// Idle CPU of a host waiting for a call, from /proc/<pid>/stat (user + system time).
//
//   idle_wait [SECONDS]        a driver program that opens the virtual modem port
//                              (TELNET:127.0.0.1, a free port) and waits as the waiting loop
//                              does: serialGetTimed(1000) again and again, SECONDS long (60)
//   idle_wait PID [SECONDS]    a running host (build/corvella) with that PID, SECONDS long
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "fronts/line_open.h"
#include "serial/serial.h"

namespace {

// utime + stime of a process in clock ticks, or -1.
long long cpuTicks(long pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
  FILE* f = std::fopen(path, "r");
  if (!f) return -1;
  char buf[2048];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = 0;
  const char* p = std::strrchr(buf, ')');  // the command name may hold blanks
  if (!p) return -1;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2)
    return -1;
  return (long long)(utime + stime);
}

// CPU time of the process's live threads in nanoseconds (/proc/<pid>/task/*/schedstat), finer
// than the clock ticks of stat; -1 when unreadable.
long long cpuNanoseconds(long pid) {
  char dir[64];
  std::snprintf(dir, sizeof dir, "/proc/%ld/task", pid);
  DIR* d = opendir(dir);
  if (!d) return -1;
  long long total = 0;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char path[400];
    std::snprintf(path, sizeof path, "%s/%s/schedstat", dir, e->d_name);
    FILE* f = std::fopen(path, "r");
    if (!f) continue;
    long long ns = 0;
    if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
    std::fclose(f);
  }
  closedir(d);
  return total;
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void report(const char* what, long long ticks, long long nanoseconds, double wall) {
  double cpu = double(ticks) / double(sysconf(_SC_CLK_TCK));
  std::printf("%s: %.2f s CPU in %.1f s = %.3f %% of a core (target < 0.5 %%)\n", what, cpu, wall,
              100.0 * cpu / wall);
  if (nanoseconds >= 0)
    std::printf("  by thread schedstat: %.4f s CPU = %.4f %% of a core\n", nanoseconds / 1e9,
                100.0 * nanoseconds / 1e9 / wall);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::atol(argv[1]) > 1000) {
    long pid = std::atol(argv[1]);
    int seconds = argc >= 3 ? std::atoi(argv[2]) : 60;
    long long before = cpuTicks(pid);
    long long beforeNs = cpuNanoseconds(pid);
    if (before < 0) {
      std::fprintf(stderr, "no process %ld\n", pid);
      return 1;
    }
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    long long after = cpuTicks(pid);
    if (after < 0) {
      std::fprintf(stderr, "process %ld ended\n", pid);
      return 1;
    }
    long long afterNs = cpuNanoseconds(pid);
    report("host waiting for a call", after - before,
           beforeNs >= 0 && afterNs >= 0 ? afterNs - beforeNs : -1, secondsSince(t0));
    return 0;
  }
  int seconds = argc >= 2 ? std::atoi(argv[1]) : 60;
  LineOptions line;
  line.fronts = {{FrontKind::telnet, "127.0.0.1", 0}};
  SerialPort* port = serialOpen(platform(), line);
  if (!port) {
    std::fprintf(stderr, "cannot open the virtual modem\n");
    return 1;
  }
  serialSetLine(port, 9600, 'N', 8, 1);
  long long before = cpuTicks(getpid());
  long long beforeNs = cpuNanoseconds(getpid());
  auto t0 = std::chrono::steady_clock::now();
  long passes = 0;
  while (secondsSince(t0) < seconds) {
    serialGetTimed(port, 1000);
    ++passes;
  }
  long long after = cpuTicks(getpid());
  report("driver waiting on the virtual modem", after - before,
         cpuNanoseconds(getpid()) - beforeNs, secondsSince(t0));
  std::printf("(%ld one-second reads)\n", passes);
  serialClose(port);
  return 0;
}
