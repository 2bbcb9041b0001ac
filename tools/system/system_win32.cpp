#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>

#include <cstdlib>
#include <string>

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

std::string StateHomeFallback() {
  const char *local = std::getenv("LOCALAPPDATA");
  return local != nullptr && *local != 0 ? local : DataHomeFallback();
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

bool StandardInputIsTerminal() { return _isatty(_fileno(stdin)) != 0; }
void BinaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

// The tool keeps no conversion tables beyond Windows-1252's own.
namespace {

// The Windows code page of a character set mail names: the ISO-8859 sets
// and the common others.  0 for one Windows does not know by that name.
UINT CodePageOf(std::string name) {
  for (char &c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.rfind("iso-8859-", 0) == 0 || name.rfind("iso8859-", 0) == 0) {
    int part = std::atoi(name.c_str() + name.find('-', 4) + 1);
    if (part >= 1 && part <= 9) return static_cast<UINT>(28590 + part);
    if (part == 13) return 28603;
    if (part == 15) return 28605;
    return 0;
  }
  if (name == "koi8-r") return 20866;
  if (name == "koi8-u") return 21866;
  if (name.rfind("windows-", 0) == 0) return static_cast<UINT>(std::atoi(name.c_str() + 8));
  if (name == "utf-8") return CP_UTF8;
  return 0;
}

}  // namespace

bool CharsetToUtf8(const std::string &charset, const std::string &text, std::string *utf8) {
  UINT page = CodePageOf(charset);
  if (page == 0) return false;
  if (text.empty()) {
    utf8->clear();
    return true;
  }
  int size = static_cast<int>(text.size());
  int wide = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return false;
  std::wstring units(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, units.data(), wide);
  int bytes = WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return false;
  utf8->assign(static_cast<size_t>(bytes), '\0');
  WideCharToMultiByte(CP_UTF8, 0, units.data(), wide, utf8->data(), bytes, nullptr, nullptr);
  return true;
}

bool ArgumentToBook(const std::string &argument, std::string *book, std::string *) {
  *book = argument;
  return true;
}

std::string BookToTerminal(const std::string &book) { return book; }

}  // namespace abmtool
