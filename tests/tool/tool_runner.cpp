#include "tool_runner.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <fstream>
#include <iterator>

namespace abmtest {

#ifdef _WIN32
namespace {

// One argument quoted so that the child's C runtime splits it back out.
std::string Quoted(const std::string &arg) {
  if (!arg.empty() && arg.find_first_of(" \t\"") == std::string::npos) return arg;
  std::string quoted = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    quoted += c;
  }
  quoted.append(backslashes * 2, '\\');
  return quoted + "\"";
}

std::string WithoutCarriageReturns(std::string text) {
  std::string::size_type at = 0;
  while ((at = text.find("\r\n", at)) != std::string::npos) text.erase(at, 1);
  return text;
}

HANDLE Inheritable(const std::string &path, DWORD access, DWORD disposition) {
  SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
  return CreateFileA(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                     disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

// Sets the variables for the child to inherit, and puts the old values
// back when it goes.
struct ScopedEnvironment {
  explicit ScopedEnvironment(const std::vector<EnvVar> &env) {
    for (const EnvVar &var : env) {
      char old[32768];
      DWORD length = GetEnvironmentVariableA(var.name.c_str(), old, sizeof old);
      saved.push_back({var.name, length > 0 && length < sizeof old ? std::optional<std::string>(old)
                                                                   : std::nullopt});
      SetEnvironmentVariableA(var.name.c_str(), var.value ? var.value->c_str() : nullptr);
    }
  }
  ~ScopedEnvironment() {
    for (const EnvVar &var : saved) {
      SetEnvironmentVariableA(var.name.c_str(), var.value ? var.value->c_str() : nullptr);
    }
  }
  std::vector<EnvVar> saved;
};

}  // namespace

ToolRun RunToolWith(const std::vector<std::string> &args, const std::vector<EnvVar> &env,
                    const std::string &input, bool nullInput) {
  TempDir scratch;
  std::vector<EnvVar> all = {{"ABM_DIR", std::nullopt},
                             {"XDG_DATA_HOME", std::nullopt},
                             {"XDG_STATE_HOME", std::nullopt},
                             {"XDG_CONFIG_HOME", std::nullopt},
                             {"APPDATA", scratch.Join("home")},
                             {"LOCALAPPDATA", scratch.Join("home")}};
  all.insert(all.end(), env.begin(), env.end());
  ScopedEnvironment scope(all);
  std::string outPath = scratch.Join("out"), errPath = scratch.Join("err");
  ToolRun run;
  // The arguments as UTF-16, as a user's shell passes them: no character
  // goes through the ANSI code page.
  std::string line = Quoted(ABM_TOOL);
  for (const std::string &arg : args) line += " " + Quoted(arg);
  std::wstring wideLine(line.size() + 1, L'\0');
  wideLine.resize(static_cast<size_t>(
      MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wideLine.data(),
                          static_cast<int>(wideLine.size()))));
  HANDLE out = Inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
  HANDLE err = Inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  WriteText(scratch.Join("in"), input);
  HANDLE in = Inheritable(nullInput ? "NUL" : scratch.Join("in"), GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  if (CreateProcessW(nullptr, wideLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                     &startup, &process)) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(in);
  CloseHandle(out);
  CloseHandle(err);
  // The tool's text-mode streams end lines in CR LF here; the cases expect
  // the LF of the other build.  "export" writes its standard output in
  // binary, exactly as on the other build.
  size_t command = args.size() >= 2 && args[0] == "-C" ? 2 : 0;
  bool help = std::find(args.begin(), args.end(), "--help") != args.end() ||
              std::find(args.begin(), args.end(), "-h") != args.end();
  bool binaryOut = command < args.size() && args[command] == "export" && !help;
  run.out = ReadText(outPath);
  if (!binaryOut) run.out = WithoutCarriageReturns(run.out);
  run.err = WithoutCarriageReturns(ReadText(errPath));
  return run;
}
#else
ToolRun RunToolWith(const std::vector<std::string> &args, const std::vector<EnvVar> &env,
                    const std::string &input, bool nullInput) {
  TempDir scratch;
  std::string outPath = scratch.Join("out"), errPath = scratch.Join("err");
  ToolRun run;
  WriteText(scratch.Join("in"), input);
  pid_t child = fork();
  if (child == 0) {
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(nullInput ? "/dev/null" : scratch.Join("in").c_str(), O_RDONLY);
    dup2(out, 1);
    dup2(err, 2);
    dup2(in, 0);
    // A command that hangs is ended rather than holding up the suite; the
    // case then fails on its status.
    alarm(60);
    unsetenv("ABM_DIR");
    unsetenv("XDG_DATA_HOME");
    unsetenv("XDG_STATE_HOME");
    unsetenv("XDG_CONFIG_HOME");
    setenv("HOME", scratch.Join("home").c_str(), 1);
    for (const EnvVar &var : env) {
      if (var.value) {
        setenv(var.name.c_str(), var.value->c_str(), 1);
      } else {
        unsetenv(var.name.c_str());
      }
    }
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
#endif

ToolRun RunTool(const std::vector<std::string> &args, const std::vector<EnvVar> &env,
                const std::string &input) {
  return RunToolWith(args, env, input, false);
}

ToolRun RunBookFromNullDevice(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> all{"-C", dir};
  all.insert(all.end(), args.begin(), args.end());
  return RunToolWith(all, {}, "", true);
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
