// What the tool needs from the operating system that the library does not
// give it; system_posix.cpp and system_win32.cpp implement it.
#pragma once

#include <cstdio>
#include <string>

namespace abmtool {

// Why a file that the library's safe read refused cannot be read: "not a
// regular file", or the system's reason.
std::string DescribeReadFailure(const std::string &path);

// Where the user's data lives when XDG_DATA_HOME does not say: on POSIX
// ~/.local/share, on Windows %APPDATA%; "" when there is no home.
std::string DataHomeFallback();

enum DirectoryState { kDirectoryMissing, kDirectoryPresent, kNotADirectory };
DirectoryState StatDirectory(const std::string &path);

// Makes `path` and its missing parents, each readable by the user alone;
// false with the system's reason when one cannot be made.
bool MakeDirectories(const std::string &path, std::string *error);

// Makes what was written to `file`, flushed already, reach the disk before
// the file is renamed over another; false with errno set when it cannot.
// Nothing on Windows.
bool SyncFileToDisk(FILE *file);
// Flushes a directory's entries after renames; nothing on Windows.
void FlushDirectory(const std::string &directory);

// Standard input and output carry bytes as they are (Windows would turn
// CR LF into LF and stop at Ctrl-Z in text mode).
void BinaryStandardInput();
void BinaryStandardOutput();

// Text in the named character set as UTF-8, where the system can convert
// it; false when it cannot (an unknown set, or bytes not of that set).
bool CharsetToUtf8(const std::string &charset, const std::string &text, std::string *utf8);

// Command-line text as book text: on POSIX converted from the locale's
// character set (UTF-8 when the locale names none, as the C locale does);
// on Windows it is in the ANSI code page already.  False, with *problem
// naming the character, when the book cannot hold it.
bool ArgumentToBook(const std::string &argument, std::string *book, std::string *problem);

// Book text as the terminal shows it, in the same character set.
std::string BookToTerminal(const std::string &book);

}  // namespace abmtool
