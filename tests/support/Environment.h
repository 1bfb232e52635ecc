// The process's environment variables, for tests and tools.
#pragma once

#include <string>

// Sets (or, with a null value, removes) a variable of this process's run-time
// library environment, the one getenv reads. False on failure.
bool SetEnvironmentValue(const std::string& name, const char* value);
