#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/io.h"

extern char** environ;

namespace {

const char* const batchInterpreter = "/bin/sh";

struct ChildPlan {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  bool ownEnv = false;
  int lineFd = -1;        // >= 0: standard input and output; standard error to /dev/null
  bool newSession = false;
  bool foreground = false;  // takes the foreground of the terminal on standard input
  const char* dir = nullptr;
  Watch gone;  // asked while the child runs: non-zero ends it
};

constexpr int goneCheckMs = 100;
constexpr int64_t killGraceMs = 1000;

int64_t monotonicNowMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for the child like waitpid, ending it (its whole group: a session of its own) once
// gone() answers non-zero.
pid_t waitWatched(pid_t pid, int* status, const Watch& gone) {
  int64_t killAt = -1;
  bool killed = false;
  for (;;) {
    pid_t r = ioRetry([&] { return waitpid(pid, status, WNOHANG); });
    if (r != 0) return r;
    int64_t now = monotonicNowMs();
    if (killAt < 0 && gone()) {
      kill(-pid, SIGTERM);
      kill(pid, SIGTERM);
      killAt = now + killGraceMs;
    } else if (killAt >= 0 && !killed && now >= killAt) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      killed = true;
    }
    poll(nullptr, 0, goneCheckMs);
  }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (std::string& s : strings) p.push_back(&s[0]);
  p.push_back(nullptr);
  return p;
}

void writeErrno(int fd, int error) {
  ioWrite(fd, &error, sizeof error);
}

// Between fork and exec: async-signal-safe calls only, as other threads of the host may hold
// locks the child would never see released.
[[noreturn]] void childExec(const ChildPlan& plan, char* const* argv, char* const* envp,
                            int errorFd) {
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (plan.newSession) setsid();
  if (plan.foreground) {
    setpgid(0, 0);
    struct sigaction ign = dfl;
    ign.sa_handler = SIG_IGN;
    sigaction(SIGTTOU, &ign, nullptr);
    tcsetpgrp(STDIN_FILENO, getpid());
    sigaction(SIGTTOU, &dfl, nullptr);
  }
  if (plan.lineFd >= 0) {
    for (int target : {STDIN_FILENO, STDOUT_FILENO}) {
      int r = plan.lineFd == target ? fcntl(target, F_SETFD, 0) : dup2(plan.lineFd, target);
      if (r < 0) {
        writeErrno(errorFd, errno);
        _exit(127);
      }
    }
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0 && null != STDERR_FILENO) {
      dup2(null, STDERR_FILENO);
      close(null);
    }
  }
  if (plan.dir && chdir(plan.dir) != 0) {
    writeErrno(errorFd, errno);
    _exit(127);
  }
  execve(argv[0], argv, envp);
  writeErrno(errorFd, errno);
  _exit(127);
}

int statusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Gives the terminal's foreground to group; from the background that needs SIGTTOU held off.
void giveTerminal(pid_t group) {
  sigset_t ttou, old;
  sigemptyset(&ttou);
  sigaddset(&ttou, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &ttou, &old);
  tcsetpgrp(STDIN_FILENO, group);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

int spawnAndWait(ChildPlan plan) {
  int entryErrno = errno;
  std::vector<char*> argv = pointers(plan.argv);
  std::vector<char*> env;
  if (plan.ownEnv) env = pointers(plan.env);
  char* const* envp = plan.ownEnv ? env.data() : environ;

  int errorPipe[2];
  if (pipe2(errorPipe, O_CLOEXEC) != 0) return -1;
  // The line may be non-blocking for the host's own I/O; programs on it expect blocking reads.
  // The flag belongs to the open file, which the child shares, so it is put back afterwards.
  int lineFlags = plan.lineFd >= 0 ? fcntl(plan.lineFd, F_GETFL) : -1;
  if (lineFlags >= 0 && (lineFlags & O_NONBLOCK))
    fcntl(plan.lineFd, F_SETFL, lineFlags & ~O_NONBLOCK);
  pid_t pid = fork();
  if (pid < 0) {
    int saved = errno;
    close(errorPipe[0]);
    close(errorPipe[1]);
    if (lineFlags >= 0) fcntl(plan.lineFd, F_SETFL, lineFlags);
    errno = saved;
    return -1;
  }
  if (pid == 0) childExec(plan, argv.data(), envp, errorPipe[1]);
  close(errorPipe[1]);
  if (plan.foreground) {
    setpgid(pid, pid);  // also here, so the order of the two does not matter
    giveTerminal(pid);
  }

  int childErrno = 0;
  ssize_t n = ioRead(errorPipe[0], &childErrno, sizeof childErrno);
  close(errorPipe[0]);

  int status = 0;
  int waitErrno = 0;
  int options = plan.foreground ? WUNTRACED : 0;
  for (;;) {
    pid_t r = plan.gone ? waitWatched(pid, &status, plan.gone)
                        : ioRetry([&] { return waitpid(pid, &status, options); });
    if (r < 0) {
      waitErrno = errno;  // ECHILD when children are reaped elsewhere
      break;
    }
    if (WIFSTOPPED(status)) {  // stopped from the terminal: it keeps the foreground and goes on
      giveTerminal(pid);
      kill(pid, SIGCONT);
      continue;
    }
    break;
  }
  if (plan.foreground) giveTerminal(getpgrp());
  if (lineFlags >= 0) fcntl(plan.lineFd, F_SETFL, lineFlags);
  if (n == sizeof childErrno || waitErrno) {
    errno = n == sizeof childErrno ? childErrno : waitErrno;
    return -1;
  }
  errno = entryErrno;
  return statusOf(status);
}

bool isExecutableFile(const char* path) {
  struct stat st;
  return path && *path && stat(path, &st) == 0 && S_ISREG(st.st_mode) && access(path, X_OK) == 0;
}

// What of the host's environment the local shell does not get: the prompt settings it is given
// anew, and what could set another prompt over them (the start-up file that an interactive POSIX
// shell reads, bash's command run before each prompt).
bool replacesPrompt(const char* setting) {
  for (const char* name : {"PROMPT=", "PS1=", "ENV=", "PROMPT_COMMAND="})
    if (std::strncmp(setting, name, std::strlen(name)) == 0) return true;
  return false;
}

}  // namespace

int processRunBatch(const char* batchHostPath, const char* const* args, int lineFd,
                    const char* workingHostDir, const Watch& gone) {
  struct stat st;
  if (!batchHostPath || !*batchHostPath) {
    errno = ENOENT;
    return -1;
  }
  if (stat(batchHostPath, &st) != 0) return -1;
  if (!S_ISREG(st.st_mode)) {
    errno = EACCES;
    return -1;
  }
  ChildPlan plan;
  plan.argv.push_back(batchInterpreter);
  // A script path must never read as an option of the interpreter.
  plan.argv.push_back(batchHostPath[0] == '-' ? std::string("./") + batchHostPath
                                              : std::string(batchHostPath));
  for (const char* const* a = args; a && *a; ++a) plan.argv.push_back(*a);
  plan.lineFd = lineFd;
  plan.newSession = lineFd >= 0;
  plan.dir = workingHostDir;
  plan.gone = gone;
  return spawnAndWait(std::move(plan));
}

int processRunShell(const char* workingHostDir, const char* dosPrompt) {
  const char* shell = std::getenv("SHELL");
  if (!isExecutableFile(shell)) shell = batchInterpreter;
  ChildPlan plan;
  plan.argv = {shell};
  // A second command interpreter runs no start-up files, so the host's prompt stands: bash and
  // zsh read their rc files (which set the prompt) unless told not to. zsh expands ${PWD} in a
  // prompt only with prompt substitution; its PROMPT and PS1 are one, the later in the
  // environment (PS1, below) wins.
  const char* slash = std::strrchr(shell, '/');
  const char* name = slash ? slash + 1 : shell;
  if (std::strcmp(name, "bash") == 0) plan.argv.insert(plan.argv.end(), {"--norc", "--noprofile"});
  if (std::strcmp(name, "zsh") == 0) plan.argv.insert(plan.argv.end(), {"-f", "-o", "promptsubst"});
  plan.argv.push_back("-i");
  plan.ownEnv = true;
  for (char** e = environ; e && *e; ++e) {
    if (replacesPrompt(*e)) continue;
    plan.env.push_back(*e);
  }
  const char* prompt = dosPrompt ? dosPrompt : "";
  plan.env.push_back(std::string("PROMPT=") + prompt);
  plan.env.push_back("PS1=" + processShellPrompt(prompt));
  plan.dir = workingHostDir;
  plan.foreground = isatty(STDIN_FILENO) && tcgetpgrp(STDIN_FILENO) == getpgrp();
  return spawnAndWait(std::move(plan));
}

std::string processShellPrompt(const char* dosPrompt) {
  std::string ps1;
  for (const char* p = dosPrompt; p && *p; ++p) {
    if (*p != '$') {
      ps1 += *p;
      continue;
    }
    if (!p[1]) break;
    switch (*++p) {
      case 'P': case 'p': ps1 += "${PWD}"; break;
      case 'G': case 'g': ps1 += '>'; break;
      case 'L': case 'l': ps1 += '<'; break;
      case 'B': case 'b': ps1 += '|'; break;
      case 'Q': case 'q': ps1 += '='; break;
      case '$': ps1 += '$'; break;
      case '_': ps1 += '\n'; break;
      case 'E': case 'e': ps1 += '\x1b'; break;
      default: break;  // time, date, version and the like have no PS1 form in every shell
    }
  }
  return ps1;
}

ProcessFilePath::~ProcessFilePath() {
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

int ProcessFilePath::make(FILE* file, const std::string& name) {
  if (!file || name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") {
    errno = EINVAL;
    return -1;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp == '/' ? tmp : "/tmp") + "/corvella.XXXXXX";
  std::vector<char> dir(pattern.begin(), pattern.end());
  dir.push_back(0);
  if (!mkdtemp(dir.data())) return -1;  // mode 0700
  dir_ = dir.data();
  std::string target = "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fileno(file));
  std::string path = dir_ + "/" + name;
  if (symlink(target.c_str(), path.c_str()) != 0) return -1;
  path_ = path;
  return 0;
}
