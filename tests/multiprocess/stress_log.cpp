#include "stress_log.h"

#include <cstdlib>

#include "support/temp_dir.h"

namespace abmtest {

LogReading ReadLog(const std::string &path) {
  Bytes bytes = ReadFile(path);
  std::string text(bytes.begin(), bytes.end());
  LogReading reading;
  size_t at = 0;
  for (size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows writer's log
    if (line.rfind("P ", 0) == 0 && line.size() > 4) {
      reading.pending = {{line[2], line.substr(4)}};
      ++reading.calls;
    } else if ((line == "C" || line == "F") && reading.pending) {
      auto [kind, name] = *reading.pending;
      if (line == "F") {
        ++reading.failures;
        (kind == 'A' ? reading.refused : reading.kept).insert(name);
      } else {
        (kind == 'A' ? reading.added : reading.deleted).insert(name);
      }
      reading.pending.reset();
    } else if (line.rfind("L ", 0) == 0) {
      reading.lost.push_back(line.substr(2));
    } else if (line.rfind("T ", 0) == 0) {
      reading.longestMicros = std::atol(line.c_str() + 2);
    }
  }
  return reading;
}

}  // namespace abmtest
