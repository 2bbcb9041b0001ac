#include "tool_runner.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace abmtest {

namespace {

// Where the tool's standard streams go: input from a file of `input` or from
// the null device; output and error to two files or into one pipe.
struct Wiring {
  bool nullInput = false;
  bool piped = false;
  const std::string *line = nullptr;  // Windows: the arguments as one command line
};

}  // namespace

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

std::wstring Wide(const std::string &utf8) {
  std::wstring wide(utf8.size() + 1, L'\0');
  wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, utf8.data(),
                                                      static_cast<int>(utf8.size()), wide.data(),
                                                      static_cast<int>(wide.size()))));
  return wide;
}

// Sets the variables for the child to inherit, and puts the old values
// back when it goes.  The values are UTF-8, and reach the child as UTF-16
// whatever the ANSI code page.
struct ScopedEnvironment {
  explicit ScopedEnvironment(const std::vector<EnvVar> &env) {
    for (const EnvVar &var : env) {
      std::wstring name = Wide(var.name);
      wchar_t old[32768];
      DWORD length = GetEnvironmentVariableW(name.c_str(), old, 32768);
      saved.push_back(
          {name, length > 0 && length < 32768 ? std::optional<std::wstring>(old) : std::nullopt});
      SetEnvironmentVariableW(name.c_str(), var.value ? Wide(*var.value).c_str() : nullptr);
    }
  }
  ~ScopedEnvironment() {
    for (const Saved &var : saved) {
      SetEnvironmentVariableW(var.name.c_str(), var.value ? var.value->c_str() : nullptr);
    }
  }
  struct Saved {
    std::wstring name;
    std::optional<std::wstring> value;
  };
  std::vector<Saved> saved;
};

}  // namespace

ToolRun RunToolWith(const std::vector<std::string> &args, const std::vector<EnvVar> &env,
                    const std::string &input, Wiring wiring) {
  TempDir scratch;
  std::vector<EnvVar> all = {
      {"ABM_DIR", std::nullopt},         {"XDG_DATA_HOME", std::nullopt},
      {"XDG_STATE_HOME", std::nullopt},  {"XDG_CONFIG_HOME", std::nullopt},
      {"APPDATA", scratch.Join("home")}, {"LOCALAPPDATA", scratch.Join("home")}};
  all.insert(all.end(), env.begin(), env.end());
  ScopedEnvironment scope(all);
  std::string outPath = scratch.Join("out"), errPath = scratch.Join("err");
  ToolRun run;
  // The arguments as UTF-16, as a user's shell passes them: no character
  // goes through the ANSI code page.
  std::string line = Quoted(ABM_TOOL);
  for (const std::string &arg : args) line += " " + Quoted(arg);
  if (wiring.line != nullptr) line += " " + *wiring.line;
  std::wstring wideLine = Wide(line);
  HANDLE fromPipe = nullptr, out = nullptr, err = nullptr;
  if (wiring.piped) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    if (!CreatePipe(&fromPipe, &out, &inherit, 0)) return run;
    SetHandleInformation(fromPipe, HANDLE_FLAG_INHERIT, 0);
    DuplicateHandle(GetCurrentProcess(), out, GetCurrentProcess(), &err, 0, TRUE,
                    DUPLICATE_SAME_ACCESS);
  } else {
    out = Inheritable(outPath, GENERIC_WRITE, CREATE_ALWAYS);
    err = Inheritable(errPath, GENERIC_WRITE, CREATE_ALWAYS);
  }
  WriteText(scratch.Join("in"), input);
  HANDLE in =
      Inheritable(wiring.nullInput ? "NUL" : scratch.Join("in"), GENERIC_READ, OPEN_EXISTING);
  STARTUPINFOW startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = in;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION process = {};
  bool started = CreateProcessW(nullptr, wideLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                nullptr, &startup, &process);
  std::string piped;
  if (wiring.piped) {
    // Only the child's ends stay open, so the read ends with the child.
    CloseHandle(out);
    CloseHandle(err);
    out = err = nullptr;
    char chunk[4096];
    DWORD got = 0;
    while (started && ::ReadFile(fromPipe, chunk, sizeof chunk, &got, nullptr) && got > 0) {
      piped.append(chunk, got);
    }
    CloseHandle(fromPipe);
  }
  if (started) {
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) run.status = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  CloseHandle(in);
  if (out != nullptr) CloseHandle(out);
  if (err != nullptr) CloseHandle(err);
  // The tool's text-mode streams end lines in CR LF here; the cases expect
  // the LF of the other build.  "export" writes its standard output in
  // binary, exactly as on the other build.
  size_t command = args.size() >= 2 && args[0] == "-C" ? 2 : 0;
  bool help = std::find(args.begin(), args.end(), "--help") != args.end() ||
              std::find(args.begin(), args.end(), "-h") != args.end();
  bool binaryOut = command < args.size() && args[command] == "export" && !help;
  run.out = wiring.piped ? piped : ReadText(outPath);
  if (!binaryOut) run.out = WithoutCarriageReturns(run.out);
  run.err = wiring.piped ? "" : WithoutCarriageReturns(ReadText(errPath));
  return run;
}
#else
ToolRun RunToolWith(const std::vector<std::string> &args, const std::vector<EnvVar> &env,
                    const std::string &input, Wiring wiring) {
  TempDir scratch;
  std::string outPath = scratch.Join("out"), errPath = scratch.Join("err");
  ToolRun run;
  WriteText(scratch.Join("in"), input);
  int pipeEnds[2] = {-1, -1};
  if (wiring.piped && pipe(pipeEnds) != 0) return run;
  pid_t child = fork();
  if (child == 0) {
    int out =
        wiring.piped ? pipeEnds[1] : open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err =
        wiring.piped ? pipeEnds[1] : open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open(wiring.nullInput ? "/dev/null" : scratch.Join("in").c_str(), O_RDONLY);
    if (wiring.piped) close(pipeEnds[0]);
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
  std::string piped;
  if (wiring.piped) {
    close(pipeEnds[1]);
    char chunk[4096];
    ssize_t got = 0;
    while (child > 0 && (got = read(pipeEnds[0], chunk, sizeof chunk)) > 0) {
      piped.append(chunk, static_cast<size_t>(got));
    }
    close(pipeEnds[0]);
  }
  int status = 0;
  if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status)) {
    run.status = WEXITSTATUS(status);
  }
  run.out = wiring.piped ? piped : ReadText(outPath);
  run.err = wiring.piped ? "" : ReadText(errPath);
  return run;
}
#endif

ToolRun RunTool(const std::vector<std::string> &args, const std::vector<EnvVar> &env,
                const std::string &input) {
  return RunToolWith(args, env, input, {});
}

ToolRun RunBookFromNullDevice(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> all{"-C", dir};
  all.insert(all.end(), args.begin(), args.end());
  return RunToolWith(all, {}, "", {.nullInput = true});
}

#ifdef _WIN32
ToolRun RunToolLine(const std::string &arguments) {
  return RunToolWith({}, {}, "", {.line = &arguments});
}
#endif

ToolRun RunToolIntoPipe(const std::vector<std::string> &args, const std::vector<EnvVar> &env) {
  return RunToolWith(args, env, "", {.piped = true});
}

ToolRun RunBook(const std::string &dir, const std::vector<std::string> &args) {
  std::vector<std::string> all{"-C", dir};
  all.insert(all.end(), args.begin(), args.end());
  return RunTool(all);
}

std::string SampleDir() { return ABM_SAMPLE_DIR; }

Bytes SampleBytes() { return ReadFile(SampleDir() + "/ADDRBOOK.DAT"); }

#ifndef _WIN32
ShellRun RunShell(const std::string &command) {
  ShellRun run;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) run.out.append(chunk, got);
  run.status = pclose(pipe);
  return run;
}
#endif

std::string ReadText(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace abmtest
