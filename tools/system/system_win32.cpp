#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <cstdlib>

#include "system/system.h"

namespace abmtool {

// The system's message, in the user's language where Windows has it, without
// the line end and the full stop that end it.
std::string SystemErrorText(unsigned long code) {
  char text[512];
  DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                static_cast<DWORD>(code), 0, text, sizeof text, nullptr);
  while (length > 0 && (text[length - 1] == '\r' || text[length - 1] == '\n' ||
                        text[length - 1] == ' ' || text[length - 1] == '.')) {
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return std::string(text, length);
}

std::string DataHomeFallback() {
  const char *appData = std::getenv("APPDATA");
  return appData != nullptr ? appData : "";
}

DirectoryState StatDirectory(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kDirectoryMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kDirectoryPresent : kNotADirectory;
}

bool MakeDirectories(const std::string &path, std::string *error) {
  // A drive ("C:") is no directory to make.
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '\\' && path[end] != '/') continue;
    std::string part = path.substr(0, end);
    if (part.back() == ':' || StatDirectory(part) == kDirectoryPresent) continue;
    if (CreateDirectoryA(part.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) continue;
    *error = "cannot make " + part;
    return false;
  }
  if (StatDirectory(path) == kDirectoryPresent) return true;
  *error = path + " is not a directory";
  return false;
}

bool SyncFileToDisk(FILE *) { return true; }

void FlushDirectory(const std::string &) {}

void BinaryStandardInput() { _setmode(_fileno(stdin), _O_BINARY); }
void BinaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

// The tool keeps no conversion tables beyond Windows-1252's own.
bool CharsetToUtf8(const std::string &, const std::string &, std::string *) { return false; }

bool ArgumentToBook(const std::string &argument, std::string *book, std::string *) {
  *book = argument;
  return true;
}

std::string BookToTerminal(const std::string &book) { return book; }

}  // namespace abmtool
