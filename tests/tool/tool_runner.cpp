#include "tool_runner.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

namespace abmtest {

ToolRun RunTool(const std::vector<std::string> &args) {
  TempDir scratch;
  std::string outPath = scratch.Join("out"), errPath = scratch.Join("err");
  ToolRun run;
  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    std::vector<char *> argv;
    std::string tool = ABM_TOOL;
    argv.push_back(tool.data());
    std::vector<std::string> copies = args;
    for (std::string &arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(tool.c_str(), argv.data());
    _exit(127);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = ReadText(outPath);
  run.err = ReadText(errPath);
  return run;
}

ToolRun RunBook(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> all{"-C", dir};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

std::string SampleDir() { return ABM_SAMPLE_DIR; }

Bytes SampleBytes() { return ReadFile(SampleDir() + "/ADDRBOOK.DAT"); }

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace abmtest
