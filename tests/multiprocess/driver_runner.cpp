#include "driver_runner.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace abmtest {

#ifdef _WIN32
DriverProcess StartDriver(const std::vector<std::string> &args) {
  // Every argument quoted; the tests pass none with quotes of its own.
  std::string line = "\"" + std::string(ABM_BOOK_DRIVER) + "\"";
  for (const std::string &arg : args) line += " \"" + arg + "\"";
  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process = {};
  DriverProcess started;
  if (CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                     &process)) {
    CloseHandle(process.hThread);
    started.id = reinterpret_cast<intptr_t>(process.hProcess);
  }
  return started;
}

int WaitDriver(DriverProcess process) {
  if (process.id == 0) return -1;
  HANDLE handle = reinterpret_cast<HANDLE>(process.id);
  WaitForSingleObject(handle, INFINITE);
  DWORD code = 0;
  int status = GetExitCodeProcess(handle, &code) ? static_cast<int>(code) : -1;
  CloseHandle(handle);
  return status;
}
#else
DriverProcess StartDriver(const std::vector<std::string> &args) {
  std::vector<std::string> copies = args;
  std::string program = ABM_BOOK_DRIVER;
  std::vector<char *> argv = {program.data()};
  for (std::string &arg : copies) argv.push_back(arg.data());
  argv.push_back(nullptr);
  DriverProcess started;
  pid_t child = fork();
  if (child == 0) {
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  if (child > 0) started.id = child;
  return started;
}

int WaitDriver(DriverProcess process) {
  if (process.id <= 0) return -1;
  int status = 0;
  pid_t child = static_cast<pid_t>(process.id);
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
#endif

int RunDriver(const std::vector<std::string> &args) { return WaitDriver(StartDriver(args)); }

}  // namespace abmtest
