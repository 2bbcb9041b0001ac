// What the tool needs from the operating system that the library does not
// give it; system_posix.cpp and system_win32.cpp implement it.
#pragma once

#include <string>

namespace abmtool {

// Why a file that the library's safe read refused cannot be read: "not a
// regular file", or the system's reason.
std::string DescribeReadFailure(const std::string &path);

}  // namespace abmtool
