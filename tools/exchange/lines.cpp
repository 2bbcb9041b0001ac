#include "exchange/lines.h"

namespace abmtool {

std::string JoinedLines(const std::string &text) {
  if (text.find_first_of("\r\n") == std::string::npos) return text;
  std::string out, line;
  auto finish = [&]() {
    size_t start = line.find_first_not_of(" \t");
    size_t end = line.find_last_not_of(" \t");
    if (start != std::string::npos) {
      if (!out.empty()) out += " / ";
      out += line.substr(start, end - start + 1);
    }
    line.clear();
  };
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '\r' || text[k] == '\n') {
      if (text[k] == '\r' && k + 1 < text.size() && text[k + 1] == '\n') ++k;
      finish();
    } else {
      line.push_back(text[k]);
    }
  }
  finish();
  return out;
}

}  // namespace abmtool
