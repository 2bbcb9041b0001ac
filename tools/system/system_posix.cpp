#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <pwd.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/random.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>

#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

// The locale's character set, or "" when it is UTF-8 or names none (the C
// locale's ASCII): text then passes as UTF-8.
const std::string &LocaleCharset() {
  static const std::string charset = [] {
    std::setlocale(LC_CTYPE, "");
    std::string name = nl_langinfo(CODESET);
    std::string upper;
    for (char c : name) {
      if (c != '-' && c != '_') upper.push_back(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    }
    if (upper == "UTF8" || upper == "ANSIX3.41968" || upper == "ASCII" || upper == "USASCII") {
      return std::string();
    }
    return name;
  }();
  return charset;
}

// Converts with iconv; when `lenient`, a character of the UTF-8 source that
// the target cannot hold becomes "?", else the conversion fails.
bool Convert(const char *to, const char *from, const std::string &in, bool lenient,
             std::string *out) {
  iconv_t converter = iconv_open(to, from);
  if (converter == reinterpret_cast<iconv_t>(-1)) return false;
  out->clear();
  char *source = const_cast<char *>(in.data());
  size_t left = in.size();
  bool ok = true;
  while (left > 0) {
    char buffer[256];
    char *target = buffer;
    size_t room = sizeof buffer;
    size_t result = iconv(converter, &source, &left, &target, &room);
    out->append(buffer, static_cast<size_t>(target - buffer));
    if (result != static_cast<size_t>(-1) || errno == E2BIG) continue;
    if (!lenient || left == 0) {
      ok = false;
      break;
    }
    // Over the whole character, so that one unknown character shows as one
    // question mark.
    uint32_t point = 0;
    size_t length = Utf8Sequence(in, static_cast<size_t>(source - in.data()), &point);
    if (length == 0 || length > left) length = 1;
    out->push_back('?');
    source += length;
    left -= length;
  }
  iconv_close(converter);
  return ok;
}

}  // namespace

std::vector<std::string> CommandLine(int argc, char **argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::optional<std::string> Environment(const char *name) {
  const char *value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SystemPathOf(const std::string &path, std::string *system, std::string *) {
  *system = path;
  return true;
}

std::string SystemPath(const std::string &path) { return path; }

FILE *OpenFile(const std::string &path, const char *mode) { return std::fopen(path.c_str(), mode); }

bool RemoveFile(const std::string &path) { return std::remove(path.c_str()) == 0; }

char SeparatorAfter(const std::string &) { return '/'; }

std::filesystem::path FileSystemPath(const std::string &path) { return path; }

const char *DataHomeFallbackName() { return "~/.local/share/abm"; }

const char *ConfigFallbackName() { return "~/.config/abm/config"; }

std::string SystemErrorText(unsigned long code) { return std::strerror(static_cast<int>(code)); }

std::string UserName(unsigned long id) {
  const passwd *user = getpwuid(static_cast<uid_t>(id));
  return user != nullptr ? user->pw_name : "user " + std::to_string(id);
}

std::string ErrorCodeText(const std::error_code &error) { return error.message(); }

std::string PathFromSystem(const std::string &systemPath) { return systemPath; }

std::string HomeDirectory() {
  const char *home = std::getenv("HOME");
  if (home == nullptr || *home == 0) {
    const passwd *user = getpwuid(getuid());
    home = user != nullptr ? user->pw_dir : nullptr;
  }
  return home != nullptr ? home : "";
}

std::string ConfigHomeFallback() {
  std::string home = HomeDirectory();
  return home.empty() ? "" : home + "/.config";
}

std::string DataHomeFallback() {
  std::string home = HomeDirectory();
  return home.empty() ? "" : home + "/.local/share";
}

std::string StateHomeFallback() {
  std::string home = HomeDirectory();
  return home.empty() ? "" : home + "/.local/state";
}

DirectoryState StatDirectory(const std::string &path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return kDirectoryMissing;
  return S_ISDIR(info.st_mode) ? kDirectoryPresent : kNotADirectory;
}

bool MakeDirectories(const std::string &path, std::string *error) {
  for (size_t end = 1; end <= path.size(); ++end) {
    if (end < path.size() && path[end] != '/') continue;
    std::string part = path.substr(0, end);
    if (mkdir(part.c_str(), 0700) == 0 || errno == EEXIST) continue;
    *error = "cannot make " + part + ": " + std::strerror(errno);
    return false;
  }
  if (StatDirectory(path) == kDirectoryPresent) return true;
  *error = path + " is not a directory";
  return false;
}

bool SyncFileToDisk(FILE *file) { return fsync(fileno(file)) == 0; }

bool SystemRandom(void *bytes, size_t size) {
#ifdef __linux__
  // At most 256 bytes come whole from one call, never cut short by a signal.
  if (size <= 256) {
    ssize_t got;
    do {
      got = getrandom(bytes, size, 0);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(size)) return true;
  }
#endif
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t got = read(fd, static_cast<char *>(bytes) + done, size - done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  return done == size;
}

unsigned long ProcessNumber() { return static_cast<unsigned long>(getpid()); }

void FlushDirectory(const std::string &directory) {
  int descriptor = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
  if (descriptor >= 0) {
    fsync(descriptor);
    close(descriptor);
  }
}

void BinaryStandardInput() {}

bool StandardInputIsTerminal() { return isatty(STDIN_FILENO) == 1; }
void BinaryStandardOutput() {}

FILE *CreateNewFile(const std::string &path) {
  int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (descriptor < 0) return nullptr;
  FILE *file = fdopen(descriptor, "wb");
  if (file == nullptr) {
    int saved = errno;
    close(descriptor);
    errno = saved;
  }
  return file;
}

bool CharsetToUtf8(const std::string &charset, const std::string &text, std::string *utf8) {
  return Convert("UTF-8", charset.c_str(), text, false, utf8);
}

bool SystemTextToBook(const std::string &text, std::string *book, std::string *) {
  *book = text;
  return true;
}

bool SystemTextToUtf8(const std::string &, std::string *) { return false; }

bool ArgumentToBook(const std::string &argument, std::string *book, std::string *problem) {
  std::string utf8;
  if (!ArgumentToUtf8(argument, &utf8)) {
    *problem = "the text is not in the locale's character set, " + LocaleCharset();
    return false;
  }
  return Utf8ToBook(utf8, book, problem);
}

bool ArgumentToUtf8(const std::string &argument, std::string *utf8) {
  const std::string &charset = LocaleCharset();
  if (charset.empty()) {
    *utf8 = argument;
    return true;
  }
  return Convert("UTF-8", charset.c_str(), argument, false, utf8);
}

std::string BookToTerminal(const std::string &book) { return Utf8ToTerminal(BookToUtf8(book)); }

bool TerminalIsUtf8() { return LocaleCharset().empty(); }

std::string Utf8ToTerminal(const std::string &utf8) {
  // Every locale's character set writes ASCII as ASCII, so plain text
  // needs no look at the locale, which a short command then never loads.
  if (IsAscii(utf8)) return utf8;
  const std::string &charset = LocaleCharset();
  std::string shown;
  if (charset.empty() || !Convert(charset.c_str(), "UTF-8", utf8, true, &shown)) return utf8;
  return shown;
}

}  // namespace abmtool
