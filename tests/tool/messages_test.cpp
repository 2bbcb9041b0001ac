// The tool's messages are UTF-8 in a pipe whatever the system's code page:
// file names the library gives back and the system's own error texts (in
// the user's language, which Wine has for Russian and Japanese) included.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

namespace fs = std::filesystem;

// Strict UTF-8: no stray continuation, overlong form, surrogate or value
// past U+10FFFF.
bool IsUtf8(const std::string &text) {
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = lead < 0x80                   ? 1
                    : lead >= 0xC2 && lead < 0xE0 ? 2
                    : lead >= 0xE0 && lead < 0xF0 ? 3
                    : lead >= 0xF0 && lead < 0xF5 ? 4
                                                  : 0;
    if (length == 0 || i + length > text.size()) return false;
    unsigned value = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      value = value << 6 | (next & 0x3F);
    }
    if ((length == 3 && value < 0x800) || (length == 4 && value < 0x10000) ||
        (value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) {
      return false;
    }
    i += length;
  }
  return true;
}

// A directory name the system's code page can spell, with letters outside
// ASCII: the library takes it, and gives it back, in that code page.
std::string LocalWord() {
#ifdef _WIN32
  switch (GetACP()) {
    case 1250:
      return "\u0141\u0119ski";  // Łęski
    case 1251:
      return "\u042e\u0440\u0438\u0439";  // Юрий
    case 932:
      return "\u65e5\u672c";  // 日本
    default:
      break;
  }
#endif
  return "Caf\u00e9";
}

std::string UpperAscii(std::string text) {
  for (char &c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Every case fails and says so in UTF-8, naming the directory as it was
// typed or as the library upper-cased it.
TEST(Messages, AreUtf8InAPipeUnderTheAnsiCodePage) {
  TempDir scratch;
  std::string word = LocalWord();
  std::string home = scratch.Join(word);
  fs::create_directories(NativePath(home));
  std::string sep = "/";
  // A directory that holds directories where the book's files should be.
  std::string blocked = home + sep + "blocked";
  fs::create_directories(NativePath(blocked + sep + "ADDRBOOK.DAT"));
  std::string locked = home + sep + "locked";
  fs::create_directories(NativePath(locked + sep + "ADDRBOOK.LCK"));
  std::ofstream(NativePath(home + sep + "plain")) << "x";
  std::vector<std::vector<std::string>> cases = {
      {"-C", blocked, "list"},
      {"-C", blocked, "add", "Ann Lee", "ann"},
      {"-C", locked, "add", "Ann Lee", "ann"},
      {"-C", home + sep + "plain" + sep + "book", "add", "Ann Lee", "ann"},
      {"-C", home, "import", home + sep + "missing.csv"},
      {"-C", home, "export", "--format", "csv", "-o", home + sep + "no" + sep + "out.csv"},
#ifdef _WIN32
      // A name Windows refuses: the system's own words for it.
      {"-C", home + sep + "a<b", "list"},
      {"-C", home + sep + "a<b", "add", "Ann Lee", "ann"},
#endif
  };
  for (const std::vector<std::string> &args : cases) {
    ToolRun run = RunToolIntoPipe(args);
    std::string shown = args[1] + " " + args[2];
    EXPECT_NE(run.status, 0) << shown << "\n" << run.out;
    EXPECT_TRUE(IsUtf8(run.out)) << shown << "\n" << run.out;
    EXPECT_TRUE(run.out.find(word) != std::string::npos ||
                run.out.find(UpperAscii(word)) != std::string::npos)
        << shown << "\n"
        << run.out;
  }
}

}  // namespace
}  // namespace abmtest
