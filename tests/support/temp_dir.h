// Scratch directories and whole-file helpers for tests.
#pragma once

#include <string>

#include "support/book_writer.h"

namespace abmtest {

// A fresh directory, removed with everything in it when the object goes.
struct TempDir {
  TempDir();
  explicit TempDir(const std::string &base);  // inside `base` rather than the temporary directory
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  std::string path;              // no final separator
  std::string BookPath() const;  // path + "/ADDRBOOK.DAT"
  std::string Join(const std::string &name) const;
};

bool WriteFile(const std::string &path, const Bytes &bytes);
// The file's bytes; an empty optional-like result is signalled by *exists.
Bytes ReadFile(const std::string &path, bool *exists = nullptr);
bool FileExists(const std::string &path);

}  // namespace abmtest
