// What a book driver's stress log says (book_driver.cpp writes it): the
// calls that returned 1 and 0, the call a killed writer left pending, the
// entries of its own it found missing, and its longest call.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace abmtest {

struct LogReading {
  std::set<std::string> added, deleted;  // calls that returned 1
  std::set<std::string> refused;         // additions that returned 0
  std::set<std::string> kept;            // deletions that returned 0
  std::optional<std::pair<char, std::string>> pending;
  int failures = 0;
  int calls = 0;
  long longestMicros = 0;
  std::vector<std::string> lost;
};

LogReading ReadLog(const std::string &path);

}  // namespace abmtest
