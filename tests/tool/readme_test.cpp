// The README's example session, run as printed: each "$ " line through the
// shell in a fresh home, with the tool on the PATH, and what it prints
// (standard output and error as a terminal shows them) compared line by line.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

#ifndef _WIN32
struct Step {
  std::string command;
  std::string output;
};

// The code block that follows "An example session".
std::vector<Step> ExampleSession() {
  std::string readme = ReadText(ABM_README);
  size_t at = readme.find("An example session");
  size_t open = readme.find("```\n", at);
  size_t close = readme.find("```\n", open + 4);
  std::vector<Step> steps;
  if (at == std::string::npos || open == std::string::npos || close == std::string::npos) {
    return steps;
  }
  std::string block = readme.substr(open + 4, close - open - 4);
  for (size_t line = 0; line < block.size();) {
    size_t end = block.find('\n', line);
    std::string text = block.substr(line, end - line);
    if (text.rfind("$ ", 0) == 0) {
      steps.push_back({text.substr(2), ""});
    } else if (!steps.empty()) {
      steps.back().output += text + "\n";
    }
    line = end + 1;
  }
  return steps;
}

TEST(Readme, TheExampleSessionRunsAsPrintedInAFreshHome) {
  std::vector<Step> steps = ExampleSession();
  ASSERT_GE(steps.size(), 10u) << "no example session in " << ABM_README;
  TempDir scratch;
  std::filesystem::create_directories(scratch.Join("examples"));
  std::filesystem::copy(SampleDir(), scratch.Join("examples/sample"));
  std::string tools = std::filesystem::path(ABM_TOOL).parent_path().string();
  std::string setup = "cd '" + scratch.path + "' && export HOME='" + scratch.Join("home") +
                      "' PATH='" + tools + "':\"$PATH\" LC_ALL=C.UTF-8 && unset ABM_DIR " +
                      "XDG_DATA_HOME XDG_STATE_HOME && ";
  for (const Step &step : steps) {
    std::string script = scratch.Join("step.sh");
    WriteText(script, setup + step.command + " 2>&1\n");
    std::string out;
    FILE *pipe = popen(("bash '" + script + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char chunk[4096];
    size_t got = 0;
    while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
    pclose(pipe);
    EXPECT_EQ(out, step.output) << "$ " << step.command;
  }
}
#endif

}  // namespace
}  // namespace abmtest
