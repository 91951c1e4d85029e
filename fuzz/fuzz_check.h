// What every fuzz target shares: a check that stops the run with a message, so that a wrong
// result counts as a crash and its input is kept.
#pragma once
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                    \
  do {                                                                          \
    if (!(condition)) {                                                         \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                             \
    }                                                                           \
  } while (0)

// True when the field holds its terminating zero.
template <size_t size>
bool terminated(const char (&field)[size]) {
  for (size_t i = 0; i < size; ++i)
    if (field[i] == 0) return true;
  return false;
}
