/*
 * Reads and sets process environment variables, and finds the running program through Linux's
 * /proc, cutting its directory from that path.
 */
#include "platform/environment.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

const char* environmentGet(const char* name) { return std::getenv(name); }

int environmentSet(const char* name, const char* value) { return setenv(name, value, 1) == 0 ? 0 : -1; }

std::string environmentProgramPath() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  // readlink writes no terminating NUL, so n sets the length.
  return n <= 0 ? std::string() : std::string(path, size_t(n));
}

std::string environmentProgramDirectory() {
  std::string file = environmentProgramPath();
  if (file.empty()) return file;
  size_t slash = file.rfind('/');
  // "/app" has its slash at 0 and yields "/", not an empty string; "/opt/app" yields "/opt".
  return slash == std::string::npos ? std::string() : file.substr(0, slash == 0 ? 1 : slash);
}
