// What the tool needs from the operating system that the library does not
// give it; system_posix.cpp and system_win32.cpp implement it, and
// terminal.cpp what is built on them alike.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace abmtool {

// The command line, and the setting up of standard output and error, at the
// start of main.  On POSIX the arguments are argv as it is, in the locale's
// character set.  On Windows they are read as UTF-16 (GetCommandLineW), so
// that no character is lost to the ANSI code page, split as the C runtime
// splits them for main, and kept as UTF-8, the
// tool's text there; standard output and error then carry UTF-8: to a
// console through WriteConsoleW, to a file or a pipe as it is.
std::vector<std::string> CommandLine(int argc, char **argv);

// A variable of the environment in the tool's text; nullopt when unset.
std::optional<std::string> Environment(const char *name);

// A file name in the tool's text as the library's file calls take it: the
// same on POSIX; on Windows converted from UTF-8 to the ANSI code page.  A
// name that code page cannot spell is given by the short (8.3) name of its
// longest part that exists, where the volume has short names, followed by
// the rest when the code page can spell that.  False, with *problem saying
// why, when neither works; *system then holds a name that opens nothing.
bool SystemPathOf(const std::string &path, std::string *system, std::string *problem);
// The same where a failed open says enough.
std::string SystemPath(const std::string &path);
// Opens a file by its name in the tool's text, as fopen does (in UTF-16 on
// Windows, so that any name the file system holds opens).
FILE *OpenFile(const std::string &path, const char *mode);
// Removes a file, as std::remove does.
bool RemoveFile(const std::string &path);
// The same for std::filesystem, which takes UTF-16 on Windows.
std::filesystem::path FileSystemPath(const std::string &path);

// The separator to put after `directory` before a file name: "/" on POSIX;
// on Windows "\\" unless the directory is written with "/" alone.
char SeparatorAfter(const std::string &directory);

// The default book directory as the usage text names it, for when
// XDG_DATA_HOME does not say.
const char *DataHomeFallbackName();

// The system's own words for an error code the library kept (errno; on
// Windows GetLastError's), as a phrase in the tool's text: "No space left
// on device".
std::string SystemErrorText(unsigned long code);
// The same for an error of std::filesystem.
std::string ErrorCodeText(const std::error_code &error);

// A file name as the library and the C runtime's file calls give it back
// (in the ANSI code page on Windows) in the tool's text, for messages.
std::string PathFromSystem(const std::string &systemPath);

// The login name of the user `id` ("user 1001" when it has none); "" where
// files carry no such owner (Windows).
std::string UserName(unsigned long id);

// Where the user's data lives when XDG_DATA_HOME does not say: on POSIX
// ~/.local/share, on Windows %APPDATA%; "" when there is no home.  The book
// directory is "abm" in it (DataHomeFallbackName).
std::string DataHomeFallback();
// Where the user's state between runs lives when XDG_STATE_HOME does not
// say: on POSIX ~/.local/state, on Windows %LOCALAPPDATA%.
std::string StateHomeFallback();

// Where the user's settings live when XDG_CONFIG_HOME does not say: on
// POSIX ~/.config, on Windows %APPDATA%; "" when there is no home.
std::string ConfigHomeFallback();
// The config file as the usage text names it, for when XDG_CONFIG_HOME
// does not say.
const char *ConfigFallbackName();
// The user's home directory, which "~/" stands for in settings; "" when
// there is none.
std::string HomeDirectory();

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

// `size` bytes from the system's random source in one call (getrandom,
// /dev/urandom; BCryptGenRandom on Windows); false when there is none.
bool SystemRandom(void *bytes, size_t size);
// This process's number, as the system shows it to the user.
unsigned long ProcessNumber();

// Standard input and output carry bytes as they are (Windows would turn
// CR LF into LF and stop at Ctrl-Z in text mode).
void BinaryStandardInput();
void BinaryStandardOutput();

// Creates `path` (the tool's text) for writing bytes only when no file,
// directory or link of that name is there; null with errno set otherwise.
FILE *CreateNewFile(const std::string &path);

// Whether standard input is a terminal, where a user can answer a question.
bool StandardInputIsTerminal();

// Text in the named character set as UTF-8, where the system can convert
// it; false when it cannot (an unknown set, or bytes not of that set).
bool CharsetToUtf8(const std::string &charset, const std::string &text, std::string *utf8);

// Text of a file that is not UTF-8 as book text, read in the character set
// the system's own programs write: on Windows the ANSI code page, converted
// strictly (false, with *problem naming the character, for one the book
// cannot hold); on POSIX the book's own Windows-1252 (or Latin-1), taken
// as it is.
bool SystemTextToBook(const std::string &text, std::string *book, std::string *problem);
// The same text as UTF-8, for showing it: false where the system's character
// set is the book's (POSIX, a 1252 system), so that the bytes are book text
// already, or when they are not of the system's code page.
bool SystemTextToUtf8(const std::string &text, std::string *utf8);

// Command-line text as book text: on POSIX converted from the locale's
// character set (UTF-8 when the locale names none, as the C locale does);
// on Windows from UTF-8 (CommandLine), whatever the ANSI code page.  False,
// with *problem naming the character, when the book cannot hold it.
bool ArgumentToBook(const std::string &argument, std::string *book, std::string *problem);
// Command-line text as UTF-8, for a name to fit; false when it is not in
// the locale's character set.
bool ArgumentToUtf8(const std::string &argument, std::string *utf8);

// Book text as the terminal shows it, in the same character set (UTF-8 on
// Windows).
std::string BookToTerminal(const std::string &book);
// Whether the terminal's character set is UTF-8 (or ASCII, as the C
// locale's is), so that BookToUtf8 alone is BookToTerminal: output built
// as UTF-8 then needs no second pass.  Always so on Windows.
bool TerminalIsUtf8();
// UTF-8 made from book text as the terminal shows it: BookToTerminal's
// second step, each character the terminal's set lacks shown as "?".
std::string Utf8ToTerminal(const std::string &utf8);

// How much of one piece of outside text a message quotes: enough to know
// it by, never a screenful.
constexpr size_t kShownTextLimit = 200;

// Text from outside the book (a file name, a character set's name, a
// decoded mail name, a typed word, in the terminal's character set) made
// safe to print: control characters (C0, DEL, C1), bidirectional and line
// controls, and bytes that are no character shown as escapes ("\n",
// "\x1b", "\u202e"), and text past `limit` bytes cut with "...", so that
// a message stays one short line and cannot drive the terminal.  With
// `quote`, in double quotes, with quotes and backslashes escaped.
std::string TerminalText(const std::string &text, bool quote = false,
                         size_t limit = kShownTextLimit);

}  // namespace abmtool
