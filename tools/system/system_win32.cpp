#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cwchar>

#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

std::wstring Wide(const std::string &utf8) {
  int length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  if (length > 0) {
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                        length);
  }
  return wide;
}

std::string Utf8(const wchar_t *wide, size_t size) {
  int length =
      WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<size_t>(length), '\0');
  if (length > 0) {
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(size), utf8.data(), length, nullptr,
                        nullptr);
  }
  return utf8;
}

// Text of code page `page` as UTF-8; false when it holds bytes the page
// does not define.
bool StrictlyToUtf8(UINT page, const std::string &text, std::string *utf8) {
  utf8->clear();
  if (text.empty()) return true;
  int size = static_cast<int>(text.size());
  int wide = MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (wide <= 0) return false;
  std::wstring units(static_cast<size_t>(wide), L'\0');
  MultiByteToWideChar(page, MB_ERR_INVALID_CHARS, text.data(), size, units.data(), wide);
  *utf8 = Utf8(units.data(), units.size());
  return true;
}

// The same for a message: a byte the page does not define is shown as "?".
std::string CharsetText(UINT page, const std::string &text) {
  std::string utf8;
  if (StrictlyToUtf8(page, text, &utf8)) return utf8;
  int size = static_cast<int>(text.size());
  int wide = MultiByteToWideChar(page, 0, text.data(), size, nullptr, 0);
  std::wstring units(static_cast<size_t>(wide > 0 ? wide : 0), L'\0');
  if (wide > 0) MultiByteToWideChar(page, 0, text.data(), size, units.data(), wide);
  return Utf8(units.data(), units.size());
}

// The console that standard output or error was, and the pipe that stands
// in its place: a thread reads the tool's UTF-8 from the pipe and shows it
// with WriteConsoleW, which shows every character whatever the console's
// code page.
HANDLE g_console = INVALID_HANDLE_VALUE;
HANDLE g_fromTool = nullptr;
HANDLE g_shower = nullptr;
bool g_replaced[3] = {};

void Show(const std::string &utf8) {
  std::wstring wide = Wide(utf8);
  for (size_t done = 0; done < wide.size();) {
    DWORD part = static_cast<DWORD>(wide.size() - done < 8192 ? wide.size() - done : 8192);
    DWORD written = 0;
    if (!WriteConsoleW(g_console, wide.data() + done, part, &written, nullptr) || written == 0) {
      return;
    }
    done += written;
  }
}

// How much of `text` ends on a whole UTF-8 sequence: a character split
// between two reads waits for its other bytes.
size_t WholeSequences(const std::string &text) {
  size_t end = text.size();
  for (size_t back = 1; back <= 3 && back <= end; ++back) {
    unsigned char c = static_cast<unsigned char>(text[end - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte
    size_t needed = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return needed > back ? end - back : end;
  }
  return end;
}

DWORD WINAPI ShowOnConsole(LPVOID) {
  std::string pending;
  char buffer[4096];
  DWORD got = 0;
  while (ReadFile(g_fromTool, buffer, sizeof buffer, &got, nullptr) && got > 0) {
    pending.append(buffer, got);
    size_t whole = WholeSequences(pending);
    Show(pending.substr(0, whole));
    pending.erase(0, whole);
  }
  Show(pending);
  return 0;
}

// At exit: what the streams hold goes into the pipe, the pipe is closed, and
// the thread shows the rest before the process ends.
void FinishConsoleOutput() {
  std::fflush(stdout);
  std::fflush(stderr);
  for (int fd = 1; fd <= 2; ++fd) {
    if (g_replaced[fd]) _close(fd);
  }
  WaitForSingleObject(g_shower, INFINITE);
}

bool IsConsole(int fd) {
  HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  return handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void ShowOutputOnConsole() {
  bool consoles[3] = {false, IsConsole(1), IsConsole(2)};
  if (!consoles[1] && !consoles[2]) return;
  g_console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_WRITE, nullptr,
                          OPEN_EXISTING, 0, nullptr);
  HANDLE toConsole = nullptr;
  if (g_console == INVALID_HANDLE_VALUE || !CreatePipe(&g_fromTool, &toConsole, nullptr, 0)) {
    return;
  }
  int pipe = _open_osfhandle(reinterpret_cast<intptr_t>(toConsole), _O_WRONLY | _O_TEXT);
  if (pipe < 0) return;
  g_shower = CreateThread(nullptr, 0, ShowOnConsole, nullptr, 0, nullptr);
  if (g_shower == nullptr) {
    _close(pipe);
    return;
  }
  // One pipe for both streams keeps their order; both stay unbuffered, as
  // on a console, so that what a command shows appears as it goes.
  for (int fd = 1; fd <= 2; ++fd) {
    if (consoles[fd] && _dup2(pipe, fd) == 0) g_replaced[fd] = true;
  }
  _close(pipe);
  if (g_replaced[1]) std::setvbuf(stdout, nullptr, _IONBF, 0);
  std::atexit(FinishConsoleOutput);
}

// The command line split as the C runtime splits it for main, which is what
// a caller's quoting is written for: blanks and tabs part the arguments
// outside quotes; 2n backslashes before a quote are n, and the quote opens
// or closes; 2n + 1 are n and a quote; other backslashes are themselves;
// inside quotes "" is one quote (CommandLineToArgvW ends the quotes there).
// The program's name ends at the first blank outside quotes, backslashes
// and all.
std::vector<std::wstring> SplitCommandLine(const wchar_t *line) {
  std::vector<std::wstring> arguments;
  const wchar_t *p = line;
  bool quoted = false;
  std::wstring name;
  for (; *p != 0 && (quoted || (*p != L' ' && *p != L'\t')); ++p) {
    if (*p == L'"') {
      quoted = !quoted;
    } else {
      name += *p;
    }
  }
  arguments.push_back(name);
  quoted = false;
  for (;;) {
    while (*p == L' ' || *p == L'\t') ++p;
    if (*p == 0) break;
    std::wstring argument;
    for (;;) {
      size_t backslashes = 0;
      while (*p == L'\\') {
        ++backslashes;
        ++p;
      }
      bool literal = true;
      if (*p == L'"') {
        if (backslashes % 2 == 0) {
          if (quoted && p[1] == L'"') {
            ++p;
          } else {
            literal = false;
            quoted = !quoted;
          }
        }
        backslashes /= 2;
      }
      argument.append(backslashes, L'\\');
      if (*p == 0 || (!quoted && (*p == L' ' || *p == L'\t'))) break;
      if (literal) argument += *p;
      ++p;
    }
    arguments.push_back(argument);
  }
  return arguments;
}

}  // namespace

std::vector<std::string> CommandLine(int, char **) {
  ShowOutputOnConsole();
  std::vector<std::string> arguments;
  for (const std::wstring &wide : SplitCommandLine(GetCommandLineW())) {
    arguments.push_back(Utf8(wide.data(), wide.size()));
  }
  return arguments;
}

std::optional<std::string> Environment(const char *name) {
  std::wstring wideName = Wide(name);
  const wchar_t *value = _wgetenv(wideName.c_str());
  if (value == nullptr) return std::nullopt;
  return Utf8(value, std::wcslen(value));
}

namespace {

// `wide` in the ANSI code page; false when the page lacks a character of
// it (never a best-fit look-alike or a "?" that names another file).
bool ToAnsi(const std::wstring &wide, std::string *ansi) {
  ansi->clear();
  if (wide.empty()) return true;
  UINT page = GetACP();
  BOOL lossy = FALSE;
  // A UTF-8 ANSI code page can spell every name, and takes neither flag.
  bool utf8 = page == CP_UTF8;
  int size = static_cast<int>(wide.size());
  int length = WideCharToMultiByte(page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                   nullptr, 0, nullptr, utf8 ? nullptr : &lossy);
  if (length <= 0) return false;
  ansi->resize(static_cast<size_t>(length));
  WideCharToMultiByte(page, utf8 ? 0 : WC_NO_BEST_FIT_CHARS, wide.data(), size, ansi->data(),
                      length, nullptr, utf8 ? nullptr : &lossy);
  return !lossy;
}

bool IsPathSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// The short name of the longest leading part of `wide` that exists, with
// the rest of `wide` after it.
std::wstring ShortenedPath(const std::wstring &wide) {
  for (size_t end = wide.size(); end > 0;) {
    std::wstring part = wide.substr(0, end);
    DWORD length = GetShortPathNameW(part.c_str(), nullptr, 0);
    if (length > 0) {
      std::wstring shortened(length, L'\0');
      length = GetShortPathNameW(part.c_str(), shortened.data(), length);
      if (length > 0 && length < shortened.size()) {
        shortened.resize(length);
        return shortened + wide.substr(end);
      }
    }
    // One component back: to the separator before the last one.
    while (end > 0 && !IsPathSeparator(wide[end - 1])) --end;
    while (end > 0 && IsPathSeparator(wide[end - 1])) --end;
  }
  return wide;
}

}  // namespace

bool SystemPathOf(const std::string &path, std::string *system, std::string *problem) {
  std::wstring wide = Wide(path);
  if (ToAnsi(wide, system)) return true;
  if (ToAnsi(ShortenedPath(wide), system)) return true;
  if (problem != nullptr) {
    *problem = "the system's code page (" + std::to_string(GetACP()) +
               ") cannot spell this name, and its volume gives it no short name that it can; "
               "use a directory with another name, or switch the system to UTF-8";
  }
  return false;
}

std::string SystemPath(const std::string &path) {
  std::string system;
  SystemPathOf(path, &system, nullptr);
  return system;
}

FILE *OpenFile(const std::string &path, const char *mode) {
  return _wfopen(Wide(path).c_str(), Wide(mode).c_str());
}

bool RemoveFile(const std::string &path) { return _wremove(Wide(path).c_str()) == 0; }

char SeparatorAfter(const std::string &directory) {
  bool slashesOnly =
      directory.find('/') != std::string::npos && directory.find('\\') == std::string::npos;
  return slashesOnly ? '/' : '\\';
}

std::filesystem::path FileSystemPath(const std::string &path) { return Wide(path); }

const char *DataHomeFallbackName() { return "%APPDATA%\\abm"; }

const char *ConfigFallbackName() { return "%APPDATA%\\abm\\config"; }

std::string UserName(unsigned long) { return ""; }

// The system's message, in the user's language where Windows has it, without
// the line end and the full stop that end it.  Taken in UTF-16 and kept as
// UTF-8: the ANSI form would reach a pipe in the ANSI code page.
std::string SystemErrorText(unsigned long code) {
  wchar_t text[512];
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                     static_cast<DWORD>(code), 0, text, sizeof text / sizeof text[0], nullptr);
  while (length > 0 &&
         (text[length - 1] == L'\r' || text[length - 1] == L'\n' || text[length - 1] == L' ' ||
          text[length - 1] == L'.' || text[length - 1] == 0x3002)) {  // the ideographic full stop
    --length;
  }
  if (length == 0) return "error " + std::to_string(code);
  return Utf8(text, length);
}

// The system category's words come from FormatMessageA there; the others
// (the C runtime's errno texts) are ASCII.
std::string ErrorCodeText(const std::error_code &error) {
  if (error.category() == std::system_category()) {
    return SystemErrorText(static_cast<unsigned long>(error.value()));
  }
  return error.message();
}

std::string PathFromSystem(const std::string &systemPath) {
  return CharsetText(CP_ACP, systemPath);
}

std::string DataHomeFallback() { return Environment("APPDATA").value_or(""); }

std::string ConfigHomeFallback() { return DataHomeFallback(); }

std::string HomeDirectory() { return Environment("USERPROFILE").value_or(""); }

std::string StateHomeFallback() {
  std::string local = Environment("LOCALAPPDATA").value_or("");
  return !local.empty() ? local : DataHomeFallback();
}

DirectoryState StatDirectory(const std::string &path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return kDirectoryMissing;
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? kDirectoryPresent : kNotADirectory;
}

namespace {

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The end of the component that starts at `at`.
size_t ComponentEnd(const std::string &path, size_t at) {
  while (at < path.size() && !IsSeparator(path[at])) ++at;
  return at;
}

// How much of `path` names where its directories are made rather than one
// of them: a share ("\\server\share"), or after "\\?\" or "\\.\" the
// volume ("C:", "UNC\server\share", "Volume{...}").  A drive ("C:") is
// passed over as a component.
size_t RootLength(const std::string &path) {
  bool twoSeparators = path.size() >= 2 && IsSeparator(path[0]) && IsSeparator(path[1]);
  if (!twoSeparators) return 0;
  size_t at = 2;
  size_t components = 2;  // server and share
  if (path.size() >= 4 && (path[2] == '?' || path[2] == '.') && IsSeparator(path[3])) {
    at = 4;
    std::string volume = path.substr(4, ComponentEnd(path, 4) - 4);
    for (char &c : volume) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    components = volume == "UNC" ? 3 : 1;
  }
  for (size_t k = 0; k < components && at < path.size(); ++k) {
    at = ComponentEnd(path, at);
    if (k + 1 < components && at < path.size()) ++at;
  }
  return at;
}

}  // namespace

bool MakeDirectories(const std::string &path, std::string *error) {
  // A drive ("C:") is no directory to make.
  for (size_t end = RootLength(path) + 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '\\' && path[end] != '/') continue;
    std::string part = path.substr(0, end);
    if (part.back() == ':' || StatDirectory(part) == kDirectoryPresent) continue;
    if (CreateDirectoryW(Wide(part).c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS) {
      continue;
    }
    *error = "cannot make " + part + ": " + SystemErrorText(GetLastError());
    return false;
  }
  if (StatDirectory(path) == kDirectoryPresent) return true;
  *error = path + " is not a directory";
  return false;
}

bool SyncFileToDisk(FILE *) { return true; }

bool SystemRandom(void *bytes, size_t size) {
  return BCryptGenRandom(nullptr, static_cast<PUCHAR>(bytes), static_cast<ULONG>(size),
                         BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
}

unsigned long ProcessNumber() { return GetCurrentProcessId(); }

void FlushDirectory(const std::string &) {}

void BinaryStandardInput() { _setmode(_fileno(stdin), _O_BINARY); }

// A console, where a user can answer: _isatty is true for any character
// device, NUL and COM ports included.
bool StandardInputIsTerminal() {
  HANDLE input = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stdin)));
  DWORD mode = 0;
  return input != INVALID_HANDLE_VALUE && GetConsoleMode(input, &mode) != 0;
}
void BinaryStandardOutput() { _setmode(_fileno(stdout), _O_BINARY); }

// Exclusive: nothing of that name may be there yet.
FILE *CreateNewFile(const std::string &path) {
  int descriptor =
      _wopen(Wide(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
  if (descriptor < 0) return nullptr;
  FILE *file = _fdopen(descriptor, "wb");
  if (file == nullptr) {
    int saved = errno;
    _close(descriptor);
    errno = saved;
  }
  return file;
}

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
  // iconv's names of the Windows and DOS code pages: CP1250, CP866.
  if (name.size() > 2 && name.rfind("cp", 0) == 0 && name[2] >= '0' && name[2] <= '9') {
    return static_cast<UINT>(std::atoi(name.c_str() + 2));
  }
  if (name == "utf-8") return CP_UTF8;
  return 0;
}

}  // namespace

bool CharsetToUtf8(const std::string &charset, const std::string &text, std::string *utf8) {
  UINT page = CodePageOf(charset);
  return page != 0 && StrictlyToUtf8(page, text, utf8);
}

// A Polish or Russian system's programs write their files in its ANSI code
// page: read as Windows-1252, its letters would be stored as look-alikes
// ("W\xB3adys\xB3aw" for "Władysław").  On a 1252 system the bytes are book
// text as they stand.
bool SystemTextToBook(const std::string &text, std::string *book, std::string *problem) {
  if (GetACP() == 1252) {
    *book = text;
    return true;
  }
  std::string utf8;
  if (!SystemTextToUtf8(text, &utf8)) {
    *problem = "the text is neither UTF-8 nor in the system's code page (" +
               std::to_string(GetACP()) + ")";
    return false;
  }
  return Utf8ToBook(utf8, book, problem);
}

bool SystemTextToUtf8(const std::string &text, std::string *utf8) {
  UINT page = GetACP();
  return page != 1252 && StrictlyToUtf8(page, text, utf8);
}

// Exactly the conversion of the other build's UTF-8 command line: what
// Windows-1252 lacks is refused and named, never replaced by a look-alike
// as the ANSI code page's best-fit conversion would.
bool ArgumentToBook(const std::string &argument, std::string *book, std::string *problem) {
  return Utf8ToBook(argument, book, problem);
}

bool ArgumentToUtf8(const std::string &argument, std::string *utf8) {
  *utf8 = argument;
  return IsValidUtf8(argument);
}

std::string BookToTerminal(const std::string &book) { return BookToUtf8(book); }

bool TerminalIsUtf8() { return true; }

std::string Utf8ToTerminal(const std::string &utf8) { return utf8; }

}  // namespace abmtool
