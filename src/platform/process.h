// The command interpreter: batch files (POSIX shell scripts run by /bin/sh) and the operator's
// interactive shell, each run as a child process and waited for.
#pragma once
#include <cstdio>
#include <string>

#include "platform/watch.h"

// Runs the batch file at batchHostPath with /bin/sh. The script path and each of args (ended by
// nullptr; args may be nullptr) are separate arguments, never shell syntax. With lineFd >= 0 the
// script's standard input and output are lineFd (made blocking while it runs), its standard
// error /dev/null, and it runs in a session of its own (the operator's terminal is not its
// terminal); otherwise it shares the host's. It runs in workingHostDir (nullptr: the host's directory). Waits until it ends and
// returns its exit status (128 + the signal number when a signal ended it), or -1 with errno set
// when it could not be started; errno is left as it was when the script ran. While it runs,
// gone (when not null) is asked about ten times a second: once it answers non-zero (the line
// is gone, the program is ending) the script and what it started are ended (SIGTERM, then
// SIGKILL a second later).
int processRunBatch(const char* batchHostPath, const char* const* args, int lineFd,
                    const char* workingHostDir, const Watch& gone = nullptr);

// Runs $SHELL (else /bin/sh) interactively on the operator's terminal, which the caller has handed
// back, in workingHostDir, with PROMPT set to dosPrompt and PS1 to processShellPrompt of it. No
// start-up file may change that prompt: ENV and PROMPT_COMMAND are not passed on, and bash and
// zsh run without their rc and profile files. The shell has the terminal's foreground while it
// runs. Waits; its exit status, or -1 as above.
int processRunShell(const char* workingHostDir, const char* dosPrompt);

// A DOS prompt in the terms of a POSIX shell's PS1: $P the current directory, $G >, $L <, $B |,
// $Q =, $$ $, $_ a new line, $E escape; other codes give nothing, other characters stand.
std::string processShellPrompt(const char* dosPrompt);

// A path under which a child program opens the very file the host holds open, by the name
// given: a symbolic link of that name, in a private temporary directory, to the host's own
// descriptor of the file. A link or a rename on disk after the host checked the file changes
// nothing of what the child gets. The link and its directory go with the object.
class ProcessFilePath {
 public:
  ProcessFilePath() = default;
  ~ProcessFilePath();
  ProcessFilePath(const ProcessFilePath&) = delete;
  ProcessFilePath& operator=(const ProcessFilePath&) = delete;
  // 0 with path() set; -1 (errno set) when it cannot be made.
  int make(FILE* file, const std::string& name);
  const std::string& path() const { return path_; }

 private:
  std::string dir_;
  std::string path_;
};
