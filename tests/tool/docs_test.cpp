// The documents that show the tool's use are checked against the tool: the
// README's example session and the man page's EXAMPLES run as printed, each
// "$ " line through the shell in a fresh home with the tool on the PATH,
// what it prints (standard output and error as a terminal shows them)
// compared line by line; the README's command table names every command
// with the usage 'abm help' prints.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

#ifndef _WIN32
struct Step {
  std::string command;
  std::string output;
};

// The lines of `block` as steps: "$ " starts a command, every other line is
// what the one before prints.
std::vector<Step> StepsOf(const std::string &block) {
  std::vector<Step> steps;
  for (size_t line = 0; line < block.size();) {
    size_t end = block.find('\n', line);
    if (end == std::string::npos) end = block.size();
    std::string text = block.substr(line, end - line);
    if (text.rfind("$ ", 0) == 0) {
      steps.push_back({text.substr(2), ""});
    } else if (!steps.empty()) {
      steps.back().output += text + "\n";
    }
    line = end + 1;
  }
  return steps;
}

// The code block that follows "An example session" in the README.
std::vector<Step> ReadmeSession() {
  std::string readme = ReadText(ABM_README);
  size_t at = readme.find("An example session");
  size_t open = readme.find("```\n", at);
  size_t close = readme.find("```\n", open + 4);
  if (at == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  return StepsOf(readme.substr(open + 4, close - open - 4));
}

// roff's escapes as a reader of the page sees them.
std::string Unroff(const std::string &text) {
  std::string plain;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && (text[i + 1] == '-' || text[i + 1] == '\\')) {
      plain += text[++i];
    } else if (text.compare(i, 4, "\\(aq") == 0) {
      plain += '\'';
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
}

// The lines between .nf and .fi under the man page's EXAMPLES.
std::vector<Step> ManPageExamples() {
  std::string man = ReadText(ABM_MAN_PAGE);
  size_t at = man.find(".SH EXAMPLES\n");
  size_t open = man.find(".nf\n", at);
  size_t close = man.find(".fi\n", open);
  if (at == std::string::npos || open == std::string::npos || close == std::string::npos) return {};
  return StepsOf(Unroff(man.substr(open + 4, close - open - 4)));
}

// Runs `steps` one after the other in a fresh home holding the sample book,
// and compares what each prints with what the document shows.
void RunAsPrinted(const std::vector<Step> &steps, const char *document) {
  TempDir scratch;
  std::filesystem::create_directories(scratch.Join("examples"));
  std::filesystem::create_directories(scratch.Join("home"));
  std::filesystem::copy(SampleDir(), scratch.Join("examples/sample"));
  std::string tools = std::filesystem::path(ABM_TOOL).parent_path().string();
  std::string setup = "cd '" + scratch.path + "' && export HOME='" + scratch.Join("home") +
                      "' PATH='" + tools + "':\"$PATH\" LC_ALL=C.UTF-8 && unset ABM_DIR " +
                      "XDG_DATA_HOME XDG_STATE_HOME XDG_CONFIG_HOME && ";
  for (const Step &step : steps) {
    std::string script = scratch.Join("step.sh");
    WriteText(script, setup + step.command + " 2>&1\n");
    std::string out = RunShell("bash '" + script + "'").out;
    EXPECT_EQ(out, step.output) << document << ": $ " << step.command;
  }
}

TEST(Docs, TheReadmeExampleSessionRunsAsPrintedInAFreshHome) {
  std::vector<Step> steps = ReadmeSession();
  ASSERT_GE(steps.size(), 10u) << "no example session in " << ABM_README;
  RunAsPrinted(steps, "README.md");
}

TEST(Docs, TheManPageExamplesRunAsPrintedInAFreshHome) {
  std::vector<Step> steps = ManPageExamples();
  ASSERT_GE(steps.size(), 5u) << "no EXAMPLES in " << ABM_MAN_PAGE;
  RunAsPrinted(steps, "abm.1");
}

// The usage of each command as the overview of 'abm help' prints it: the row
// up to the two blanks before its description, or the whole row where the
// description stands on the next line.
std::vector<std::string> HelpUsages() {
  std::string overview = RunTool({"help"}).out;
  std::vector<std::string> usages;
  size_t at = overview.find("commands:\n");
  if (at == std::string::npos) return usages;
  for (at += 10; at < overview.size() && overview[at] != '\n';) {
    size_t end = overview.find('\n', at);
    std::string row = overview.substr(at, end - at);
    at = end + 1;
    if (row.compare(0, 3, "   ") == 0) continue;  // a description under its usage
    row = row.substr(2);
    usages.push_back(row.substr(0, row.find("  ")));
  }
  return usages;
}

// The first cells of the README's table of commands, unquoted.
std::vector<std::string> ReadmeUsages() {
  std::string readme = ReadText(ABM_README);
  std::vector<std::string> usages;
  size_t at = readme.find("| Command | Does |\n");
  if (at == std::string::npos) return usages;
  at = readme.find('\n', readme.find('\n', at) + 1) + 1;  // past the rule under the heading
  while (readme.compare(at, 3, "| `") == 0) {
    size_t close = readme.find("` |", at + 3);
    std::string cell = readme.substr(at + 3, close - at - 3), usage;
    for (size_t i = 0; i < cell.size(); ++i) {
      if (cell[i] == '\\' && i + 1 < cell.size() && cell[i + 1] == '|') continue;
      usage += cell[i];
    }
    usages.push_back(usage);
    at = readme.find('\n', at) + 1;
  }
  return usages;
}

TEST(Docs, TheReadmeCommandTableIsTheToolsCommandTable) {
  std::vector<std::string> help = HelpUsages();
  ASSERT_GE(help.size(), 10u);
  EXPECT_EQ(ReadmeUsages(), help) << "the README's table of commands differs from 'abm help'";
}
#endif

// The ordinals docs/api.md gives are those of the module definition file
// that builds the DLL.
TEST(Docs, TheApiReferenceGivesTheOrdinalsOfTheDefinitionFile) {
  std::string def = ReadText(ABM_DEF_FILE), api = ReadText(ABM_API_DOC);
  std::string fromDef, fromApi;
  for (size_t at = def.find("  ABM"); at != std::string::npos; at = def.find("  ABM", at + 1)) {
    size_t at_sign = def.find('@', at), ordinal = def.find(" @", at);
    fromDef += def.substr(ordinal + 2, def.find_first_of("\r\n", ordinal) - ordinal - 2) + " " +
               def.substr(at + 2, at_sign - at - 2) + "\n";
  }
  size_t list = api.find("at these ordinals");
  ASSERT_NE(list, std::string::npos) << "docs/api.md names no ordinals";
  std::string sentence = api.substr(list, api.find(". ", list) - list);
  for (size_t i = 0; i < sentence.size(); ++i) {
    if (sentence[i] < '0' || sentence[i] > '9' ||
        (i > 0 && sentence[i - 1] != ' ' && sentence[i - 1] != '\n')) {
      continue;
    }
    size_t tick = sentence.find('`', i), end = sentence.find('`', tick + 1);
    if (tick == std::string::npos || end == std::string::npos) break;
    fromApi += sentence.substr(i, sentence.find_first_of(" \n", i) - i) + " " +
               sentence.substr(tick + 1, end - tick - 1) + "\n";
    i = end;
  }
  EXPECT_EQ(fromApi, fromDef);
}

// docs/internals.md's table of the tool's rooms has a row for every folder
// of tools/ and names, in its last column, exactly the headers it holds.
TEST(Docs, TheInternalsPageNamesEveryRoomOfTheToolWithItsHeaders) {
  namespace fs = std::filesystem;
  std::string doc = ReadText(ABM_INTERNALS_DOC);
  size_t table = doc.find("| Room | Library | Holds | Headers it offers |");
  ASSERT_NE(table, std::string::npos);
  std::vector<std::string> rooms;
  for (const fs::directory_entry &entry : fs::directory_iterator(ABM_TOOLS_DIR)) {
    if (entry.is_directory()) rooms.push_back(entry.path().filename().string());
  }
  ASSERT_GE(rooms.size(), 5u);
  for (const std::string &room : rooms) {
    size_t row = doc.find("\n| `" + room + "/` |", table);
    ASSERT_NE(row, std::string::npos) << "docs/internals.md has no row for tools/" << room;
    std::string line = doc.substr(row + 1, doc.find('\n', row + 1) - row - 1);
    std::string offered = line.substr(line.rfind(" | ") + 3);
    std::vector<std::string> named, present;
    for (size_t at = offered.find('`'); at != std::string::npos;
         at = offered.find('`', offered.find('`', at + 1) + 1)) {
      named.push_back(offered.substr(at + 1, offered.find('`', at + 1) - at - 1));
    }
    for (const fs::directory_entry &file : fs::directory_iterator(fs::path(ABM_TOOLS_DIR) / room)) {
      if (file.path().extension() == ".h") {
        present.push_back(room + "/" + file.path().filename().string());
      }
    }
    std::sort(named.begin(), named.end());
    std::sort(present.begin(), present.end());
    EXPECT_EQ(named, present) << "the headers docs/internals.md gives for tools/" << room;
  }
}

}  // namespace
}  // namespace abmtest
