// The process's environment variables, for tests and tools.
#pragma once

#include <string>
#include <vector>

// Sets (or, with a null value, removes) a variable of this process's run-time
// library environment, the one getenv reads. False on failure.
bool SetEnvironmentValue(const std::string& name, const char* value);

#if !defined(_WIN32)
// This process's environment for a child: the `added` entries ("NAME=value")
// first, then every inherited one that none of them names.
std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added);
#endif
