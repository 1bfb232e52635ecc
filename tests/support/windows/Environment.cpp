// Environment variables of the run-time library's copy, which getenv reads.
#include "tests/support/Environment.h"

#include <stdlib.h>

bool SetEnvironmentValue(const std::string& name, const char* value) {
  return _putenv_s(name.c_str(), value != nullptr ? value : "") == 0;
}
