// The program's environment variables.
#pragma once
#include <string>

// The value of name, or nullptr when it is not set.
const char* environmentGet(const char* name);
// Sets name to value in the program's environment (children inherit it). 0 or -1.
int environmentSet(const char* name, const char* value);
// The running program's file (links resolved), or "" when unknown.
std::string environmentProgramPath();
// The directory that holds the running program's file (links resolved), or "" when unknown.
std::string environmentProgramDirectory();
