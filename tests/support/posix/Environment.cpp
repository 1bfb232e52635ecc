// Environment variables with setenv and unsetenv.
#include "tests/support/Environment.h"

#include <stdlib.h>

bool SetEnvironmentValue(const std::string& name, const char* value) {
  if (value == nullptr) return unsetenv(name.c_str()) == 0;
  return setenv(name.c_str(), value, 1) == 0;
}
