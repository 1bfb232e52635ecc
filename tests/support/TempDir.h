// A unique temporary folder for a test, removed with everything in it when the
// object goes out of scope.
#pragma once

#include <string>

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // The folder's path, without a trailing separator; empty when it could not be made.
  const std::string& Path() const { return path_; }
  // Path() joined with `name` by the platform's separator.
  std::string File(const std::string& name) const;

 private:
  std::string path_;
};
