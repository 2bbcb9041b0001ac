#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <cstdlib>

#include "system/system.h"

namespace abmtool {

std::string DescribeReadFailure(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "it cannot be opened";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "not a regular file";
  return "it cannot be read";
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
