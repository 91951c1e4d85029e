/*
 * Forks the children behind a pipe that serves as their start gate, then reaps each one and counts
 * the failures.
 */
#include "support/child_processes.h"

#include <sys/wait.h>
#include <unistd.h>

#include <vector>

int childrenRun(int count, const std::function<int(int index)>& body) {
  int gate[2];
  if (pipe(gate) != 0) return -1;
  std::vector<pid_t> children;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid < 0) break;
    if (pid == 0) {
      // A child that kept its own copy of the write end would never see end of file on the gate.
      close(gate[1]);
      char byte;
      // The parent closes its end when every child is there: then all go at once.
      while (read(gate[0], &byte, 1) < 0) {
      }
      _exit(body(i) == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  close(gate[0]);
  close(gate[1]);
  // Children that were never forked count as failed: 3 forked out of 5 starts the count at 2.
  int failed = int(count - children.size());
  for (pid_t pid : children) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
  }
  return failed;
}
