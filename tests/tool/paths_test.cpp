// File and directory names the system's code page cannot spell (a Polish
// user's profile on an English or Russian system): the tool reaches them
// through the system's wide calls, and hands the library their short names.
#ifdef _WIN32
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

namespace fs = std::filesystem;

// A name outside the ANSI code page: Polish letters unless the code page
// is Central European, where Cyrillic ones are missing instead.
std::string ForeignWord() {
#ifdef _WIN32
  if (GetACP() == 1250) return "\u042e\u0440\u0438\u0439";  // Юрий
#endif
  return "\u0141ukasz \u017bak";  // Łukasz Żak
}

TEST(Paths, TheDefaultBookUnderAProfileTheCodePageCannotSpell) {
  TempDir scratch;
  std::string profile = scratch.Join(ForeignWord());
  fs::create_directories(NativePath(profile));
  std::vector<EnvVar> env = {{"APPDATA", profile}, {"HOME", profile}};
  ToolRun added = RunTool({"add", "Ann Lee", "ann@example.org"}, env);
  EXPECT_EQ(added.status, 0) << added.err;
  ToolRun listed = RunTool({"list"}, env);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_CONTAINS(listed.out, "Ann Lee");
}

// -C names a directory that is not there yet, and import and export name
// files in it.
TEST(Paths, BooksAndFilesTheCodePageCannotSpell) {
  TempDir scratch;
  std::string book = scratch.Join(ForeignWord());
  std::string other = scratch.Join(ForeignWord() + " 2");
  std::string file = book + "/" + ForeignWord() + ".csv";
  ToolRun added = RunBook(book, {"add", "Ann Lee", "ann@example.org"});
  EXPECT_EQ(added.status, 0) << added.err;
  ToolRun exported = RunBook(book, {"export", "--format", "csv", "-o", file});
  EXPECT_EQ(exported.status, 0) << exported.err;
  EXPECT_TRUE(fs::exists(NativePath(file)));
  ToolRun imported = RunBook(other, {"import", file});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_CONTAINS(RunBook(other, {"list"}).out, "Ann Lee");
}

#ifdef _WIN32
// A new book directory given in the system's own long forms is made, parts
// and all (the prefix itself is no directory to make).
TEST(Paths, NewDirectoriesBehindTheLongPathPrefixes) {
  for (const char *prefix : {"\\\\?\\", "\\\\.\\"}) {
    TempDir scratch;
    std::string windows = scratch.path;
    for (char &c : windows) c = c == '/' ? '\\' : c;
    std::string book = prefix + windows + "\\new\\book";
    ToolRun added = RunBook(book, {"add", "Ann Lee", "ann@example.org"});
    EXPECT_EQ(added.status, 0) << prefix << "\n" << added.err;
    EXPECT_TRUE(fs::exists(NativePath(scratch.Join("new/book/ADDRBOOK.DAT")))) << prefix;
    EXPECT_CONTAINS(RunBook(book, {"list"}).out, "Ann Lee");
  }
}
#endif

}  // namespace
}  // namespace abmtest
