// Environment variables with setenv and unsetenv.
#include "tests/support/Environment.h"

#include <stdlib.h>

// Changes single variables through the C library and builds a child's environment from the live
// one and the test's additions.
extern char** environ;

namespace {

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

bool SetEnvironmentValue(const std::string& name, const char* value) {
  if (value == nullptr) return unsetenv(name.c_str()) == 0;
  return setenv(name.c_str(), value, 1) == 0;
}

std::vector<std::string> EnvironmentWith(const std::vector<std::string>& added) {
  std::vector<std::string> variables(added.begin(), added.end());
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string inherited(*entry);
    bool replaced = false;
    for (const std::string& name : added) {
      // Whole names are compared, up to the '=', so adding "PATH=x" drops the inherited PATH but
      // keeps PATH_INFO.
      if (NameOf(name) == NameOf(inherited)) replaced = true;
    }
    if (!replaced) variables.push_back(inherited);
  }
  return variables;
}
