// Runs the built abm tool as a child process and collects what it prints.
#pragma once

#include <filesystem>
#include <optional>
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

// One variable of the tool's environment; no value unsets it.
struct EnvVar {
  std::string name;
  std::optional<std::string> value;
};

// Runs the tool with `args` and `input` as its standard input.  Unless
// `env` says otherwise the tool sees no ABM_DIR or XDG_DATA_HOME and a HOME
// that does not exist, so that no case reaches the user's own book.
ToolRun RunTool(const std::vector<std::string> &args, const std::vector<EnvVar> &env = {},
                const std::string &input = "");
// The same with "-C dir" in front.
ToolRun RunBook(const std::string &dir, const std::vector<std::string> &args);
// The same with the system's null device as standard input: NUL on Windows
// (a character device, though no console), /dev/null elsewhere.
ToolRun RunBookFromNullDevice(const std::string &dir, const std::vector<std::string> &args);
#ifdef _WIN32
// The tool with `arguments` as the rest of its command line, quoted by the
// caller as a user types it.
ToolRun RunToolLine(const std::string &arguments);
#endif
// The tool's standard output and error into one pipe, all of it in `out`.
ToolRun RunToolIntoPipe(const std::vector<std::string> &args, const std::vector<EnvVar> &env = {});

// Text as the command line and the terminal carry it, given as UTF-8 and
// as Windows-1252 (as the book stores it): UTF-8 on both builds, Windows
// reading its arguments as UTF-16 and writing UTF-8 to files and pipes.
inline std::string Typed(const std::string &utf8, const std::string &cp1252) {
  (void)cp1252;
  return utf8;
}

// A name in UTF-8 as std::filesystem takes it (UTF-16 on Windows).
inline std::filesystem::path NativePath(const std::string &utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

#ifndef _WIN32
// Runs `command` through the shell and collects its standard output; the
// status is as pclose gives it (decode with WIFEXITED/WEXITSTATUS).
struct ShellRun {
  int status = -1;
  std::string out;
};
ShellRun RunShell(const std::string &command);
#endif

std::string SampleDir();
Bytes SampleBytes();
std::string ReadText(const std::string &path);
void WriteText(const std::string &path, const std::string &text);

}  // namespace abmtest
