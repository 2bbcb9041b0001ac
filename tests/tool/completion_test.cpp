// bash completion as a user meets it: the installed script's function run
// by bash on a command line, over the sample book.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

#ifndef _WIN32
// What bash offers for the last of `words` (after "abm"), one a line.
std::string Complete(const std::vector<std::string> &words) {
  std::string tools = std::filesystem::path(ABM_TOOL).parent_path().string();
  std::string command = "PATH='" + tools + "':\"$PATH\" LC_ALL=C.UTF-8 bash -c 'source \"$1\"; " +
                        "shift; COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); _abm; " +
                        "printf \"%s\\n\" \"${COMPREPLY[@]}\"' _ '" + ABM_BASH_COMPLETION + "' abm";
  for (const std::string &word : words) command += " '" + word + "'";
  std::string out;
  FILE *pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char chunk[4096];
  size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, got);
  pclose(pipe);
  return out;
}

TEST(Completion, BashCompletesCommandsOptionsAndTheBooksNames) {
  std::string sample = SampleDir();
  struct Case {
    std::vector<std::string> words;
    std::string offered;
  };
  std::vector<Case> cases = {
      {{"gr"}, "group\n"},
      {{"ex"}, "expand\nexport\n"},
      {{"group", ""}, "new\nadd\nremove\n"},
      {{"list", "--"}, "--directory\n--help\n--all\n--json\n"},
      {{"delete", "-"}, "-C\n--directory\n--help\n--yes\n-y\n--all\n"},
      {{"export", "--format", ""}, "vcard\ncsv\njson\nmutt\n"},
      {{"help", "sh"}, "show\n"},
      // Names from the book, escaped for the shell; groups where a group goes.
      {{"-C", sample, "show", "Jan"}, "Jan\\ van\\ Dijk\n"},
      {{"-C", sample, "delete", "jan"}, "Jan\\ van\\ Dijk\n"},  // without regard to case
      {{"-C", sample, "group", "add", "F"}, "Family\nFriends\n"},
      {{"-C", sample, "group", "add", "Family", "Lu"}, "Ludwig\\ van\\ Beethoven\n"},
      {{"-C", sample, "expand", "C"}, ""},  // Cher is a person
      // Files are the shell's own: nothing offered, bash lists them.
      {{"import", "con"}, ""},
  };
  for (const Case &c : cases) {
    std::string line;
    for (const std::string &word : c.words) line += " " + word;
    EXPECT_EQ(Complete(c.words), c.offered.empty() ? "\n" : c.offered) << "abm" << line;
  }
}
#endif

}  // namespace
}  // namespace abmtest
