// Cost of the operator's screen while the host shows a long text: a 200 KB text goes through the
// console line by line, as the host shows text to a caller, with the renderer drawing on a real
// terminal (a tmux pane). Reports the CPU time per KB and the renderer's share of it, once as fast
// as the console goes and once paced like a 38400 bit/s line (3840 bytes a second).
//
// Run: build/bench_render (it starts its own tmux server and runs itself in an 80 x 25 pane).
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/seam.h"
#include "platform/terminal.h"
#include "screen/console.h"

namespace {

constexpr size_t fastTextBytes = 200 * 1024;
constexpr size_t pacedTextBytes = 200 * 1024;
constexpr int lineBytesPerSecond = 3840;

double cpuSeconds() {
  rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Text lines of varied length with tabs, as a bulletin or a listing has them.
std::vector<std::string> makeText(size_t bytes) {
  std::vector<std::string> lines;
  size_t total = 0;
  unsigned seed = 12345;
  while (total < bytes) {
    seed = seed * 1103515245 + 12345;
    size_t length = 10 + (seed >> 16) % 68;
    std::string line = (seed & 0x100) ? "\t" : "";
    for (size_t i = 0; line.size() < length; ++i) line += char('a' + (i * 7 + seed) % 26), line += (i % 6 == 5) ? " " : "";
    line += "\n";
    total += line.size();
    lines.push_back(line);
  }
  return lines;
}

struct Result {
  double kilobytes, wallSeconds, cpuSeconds, renderSeconds;
  long renders;
};

Result showText(Screen& screen, const std::vector<std::string>& lines, bool paced) {
  TerminalStats before = terminalStats();
  double cpuBefore = cpuSeconds();
  int64_t start = platform().monotonicMs();
  size_t sent = 0;
  for (const std::string& line : lines) {
    consoleWrite(screen, line.c_str());
    sent += line.size();
    // The host waits for room on the line after each piece of text; unpaced, the wait is empty.
    int64_t due = paced ? start + int64_t(sent) * 1000 / lineBytesPerSecond : platform().monotonicMs();
    platform().waitUntil(due);
  }
  platform().waitUntil(platform().monotonicMs() + 30);  // the last frame
  TerminalStats after = terminalStats();
  Result r;
  r.kilobytes = double(sent) / 1024;
  r.wallSeconds = double(platform().monotonicMs() - start) / 1000;
  r.cpuSeconds = cpuSeconds() - cpuBefore;
  r.renderSeconds = double(after.renderCpuNs - before.renderCpuNs) / 1e9;
  r.renders = after.renders - before.renders;
  return r;
}

void report(FILE* out, const char* what, const Result& r) {
  std::fprintf(out,
               "%-28s %7.1f KB in %6.2f s (%8.1f KB/s): CPU %7.3f ms/KB, renderer %5.1f%% of CPU, "
               "%ld frames\n",
               what, r.kilobytes, r.wallSeconds, r.kilobytes / r.wallSeconds, r.cpuSeconds * 1000 / r.kilobytes,
               r.cpuSeconds > 0 ? 100 * r.renderSeconds / r.cpuSeconds : 0.0, r.renders);
}

int inner(const char* resultPath) {
  Screen screen;
  terminalOpen(&screen.video);
  if (!terminalActive()) return 1;
  consoleReset(screen);
  Result fast = showText(screen, makeText(fastTextBytes), false);
  Result paced = showText(screen, makeText(pacedTextBytes), true);
  terminalClose();
  FILE* out = std::fopen(resultPath, "w");
  if (out == nullptr) return 1;
  report(out, "console at full speed", fast);
  report(out, "paced as a 38400 bit/s line", paced);
  std::fclose(out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--inner") == 0) return inner(argv[2]);
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  self[n] = 0;
  std::string socket = "corvella-bench-" + std::to_string(getpid());
  std::string result = "/tmp/" + socket + ".txt";
  std::string tmux = "tmux -u -L " + socket + " -f /dev/null ";
  std::string start = tmux + "new-session -d -x 80 -y 25 \"'" + self + "' --inner " + result + "\"";
  if (std::system(start.c_str()) != 0) return 1;
  // The pane closes when the inner run ends.
  while (std::system((tmux + "has-session 2>/dev/null").c_str()) == 0) usleep(200000);
  std::system((tmux + "kill-server 2>/dev/null").c_str());
  FILE* in = std::fopen(result.c_str(), "r");
  if (in == nullptr) {
    std::fprintf(stderr, "render benchmark: no result\n");
    return 1;
  }
  char line[512];
  while (std::fgets(line, sizeof line, in)) std::fputs(line, stdout);
  std::fclose(in);
  unlink(result.c_str());
  return 0;
}
