#include "platform/environment.h"

#include <cstdlib>

const char* environmentGet(const char* name) { return std::getenv(name); }

int environmentSet(const char* name, const char* value) { return setenv(name, value, 1) == 0 ? 0 : -1; }
