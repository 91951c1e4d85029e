// Cost of saving one message: the whole mail file written anew and put in place (what the host
// does, so that a kill leaves whole messages only), beside one appending write with fsync, for
// mail files of several sizes. Medians of 31 saves. Usage: bench_mail_save [DIR] (default /tmp).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "platform/dosfs.h"

namespace {

constexpr int saves = 31;

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
  std::string base = argc > 1 ? argv[1] : "/tmp";
  std::string dir = base + "/corvella-mailsave-XXXXXX";
  if (!mkdtemp(dir.data()) || dosInit(dir.c_str()) != 0) return 1;
  std::string message = "FROM: Guest Caller on Thu Jan 02 14:05:09 1992\n\n\n";
  for (int i = 0; i < 20; ++i) message += std::string(69, char('a' + i)) + "\n";
  message += ".\n";  // 1.4 KB, the largest message

  std::printf("%-12s %14s %14s %8s\n", "file before", "replace (ms)", "append (ms)", "ratio");
  for (size_t kb : {0, 64, 1024}) {
    std::vector<double> replaced, appended;
    for (int i = 0; i < saves; ++i) {
      std::string start;
      while (start.size() < kb * 1024) start += message;
      for (const char* name : {"/PUBLIC.CV", "/APPEND.CV"}) {
        FILE* f = std::fopen((dir + name).c_str(), "w");
        std::fwrite(start.data(), 1, start.size(), f);
        std::fclose(f);
      }
      double t = nowMs();
      if (mailAppend("C:\\PUBLIC.CV", message) != 0) return 1;
      replaced.push_back(nowMs() - t);

      t = nowMs();
      int fd = open((dir + "/APPEND.CV").c_str(), O_WRONLY | O_APPEND);
      if (write(fd, message.data(), message.size()) != ssize_t(message.size()) || fsync(fd) != 0) return 1;
      close(fd);
      appended.push_back(nowMs() - t);
    }
    double r = medianMs(replaced), a = medianMs(appended);
    std::printf("%8zu KB %14.3f %14.3f %8.2f\n", kb, r, a, r / a);
  }
  std::filesystem::remove_all(dir);
  return 0;
}
