// The current directory, changed for the length of a test case.
#pragma once

#include <filesystem>

namespace abmtest {

// Changes to `path` and puts the previous current directory back when it goes.
class CurrentDirectory {
 public:
  explicit CurrentDirectory(const std::filesystem::path &path)
      : previous_(std::filesystem::current_path()) {
    std::filesystem::current_path(path);
  }
  ~CurrentDirectory() { std::filesystem::current_path(previous_); }
  CurrentDirectory(const CurrentDirectory &) = delete;
  CurrentDirectory &operator=(const CurrentDirectory &) = delete;

 private:
  std::filesystem::path previous_;
};

}  // namespace abmtest
