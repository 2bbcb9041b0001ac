#include <windows.h>

#include "system.h"

namespace abmtool {

std::string DescribeReadFailure(const std::string &path) {
  DWORD attributes = GetFileAttributesA(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return "it cannot be opened";
  if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "not a regular file";
  return "it cannot be read";
}

bool ArgumentToBook(const std::string &argument, std::string *book, std::string *) {
  *book = argument;
  return true;
}

std::string BookToTerminal(const std::string &book) { return book; }

}  // namespace abmtool
