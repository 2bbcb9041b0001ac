// Runs the built abm tool as a child process and collects what it prints.
#pragma once

#include <string>
#include <vector>

#include "support/temp_dir.h"

// Passes when `part` occurs in `text`; shows both when it does not.
#define EXPECT_CONTAINS(text, part)                                                                \
  EXPECT_NE(std::string(text).find(part), std::string::npos) << "missing: " << (part) << "\nin:\n" \
                                                             << (text)

namespace abmtest {

struct ToolRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
  std::string err;
};

ToolRun RunTool(const std::vector<std::string> &args);
// The same with "-C dir" in front.
ToolRun RunBook(const std::string &dir, const std::vector<std::string> &args);

std::string SampleDir();
Bytes SampleBytes();
std::string ReadText(const std::string &path);
void WriteText(const std::string &path, const std::string &text);

}  // namespace abmtest
