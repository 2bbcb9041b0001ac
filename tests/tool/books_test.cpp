// Several books by name: the config file in a fresh home, -b, 'abm books',
// searches over every book, numbers that need a book, and sync of every
// book that has a vdir.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/book_writer.h"
#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

// A fresh home with a config; the tool runs with HOME and XDG_CONFIG_HOME
// pointing into it, as a user's login would.
struct Home {
  // Each Home owns its own temporary directory, so the config and books of one test or case are
  // not seen by another.
  TempDir dir;
  std::string config() const { return dir.Join("config/abm/config"); }
  void Configure(const std::string &text) const {
    std::filesystem::create_directories(dir.Join("config/abm"));
    WriteText(config(), text);
  }
  // The home directory is given under both HOME and USERPROFILE, so a "~/" in the config can be
  // checked against dir.path on either platform. A test that needs another set of variables copies
  // this list or calls RunTool itself.
  std::vector<EnvVar> Env() const {
    return {{"HOME", dir.path}, {"USERPROFILE", dir.path}, {"XDG_CONFIG_HOME", dir.Join("config")}};
  }
  ToolRun Run(const std::vector<std::string> &args, const std::string &input = "") const {
    return RunTool(args, Env(), input);
  }
};

// Three books: home, work (read-only, sharing a person with home) and club,
// whose directory is missing.
struct ThreeBooks : Home {
  // The directory of club is named in the config but not created here. Tests rely on that to check
  // that reading commands report it and leave it missing, while adding to it creates it. The
  // comment lines and the blank lines in the text are part of what the tool has to parse.
  ThreeBooks() {
    Configure(
        "# books of a mail user\n"
        "default = home\n"
        "\n"
        "[home]\n"
        "directory = ~/home-book   # the usual one\n"
        "\n"
        "[work]\n"
        "directory = ~/work-book\n"
        "read-only = yes\n"
        "\n"
        "[club]\n"
        "directory = ~/club-book\n");
    std::filesystem::create_directories(dir.Join("home-book"));
    std::filesystem::create_directories(dir.Join("work-book"));
    // Ann Lee is number 1 in both books, while number 2 is Cy Tan here and Bo Ray in work. That
    // difference lets later tests tell from a name which book a number or a search was applied to.
    WriteFile(dir.Join("home-book/ADDRBOOK.DAT"),
              BuildBook({Person(1, "Ann Lee", "ann@example.org", "friend"),
                         Person(2, "Cy Tan", "cy@example.net")}));
    WriteFile(dir.Join("work-book/ADDRBOOK.DAT"),
              BuildBook({Person(1, "Ann Lee", "ann@example.org", "friend"),
                         Person(2, "Bo Ray", "bo@work.example"), Group(3, "Staff", {1, 2})}));
  }
};

TEST(Config, GoodFilesGiveTheirBooksAndBadOnesNameTheFileAndLine) {
  struct Case {
    const char *text;
    int status;
    const char *out;  // a line of 'abm books' up to its notes, for a good file
    const char *err;  // the notes of that line; for a bad file, what follows "abm: CONFIG:"
  };
  // In the Entries column "-" stands for a directory that is missing and 0 for one that exists
  // without entries: the second good case points b at the home directory itself, which is there.
  // The bad cases each expect a line number, and for a missing directory it is that of the
  // section's header, so "[b]" on the fourth line gives 4.
  std::vector<Case> cases = {
      // Comments, "~/", the first book the default without "default".
      {"[a]\r\ndirectory = ~/a#1/  # a \"#\" in a path stays\r\nvdir=~/v\r\n", 0,
       "a     -        HOME/a#1  ", "default, vdir HOME/v, no such directory"},
      {"default = b\n[a]\ndirectory = /nowhere/a\n[b]\ndirectory = ~\nread-only = On\n", 0,
       "b     0        HOME  ", "default, read-only"},
      {"[a]\nvdir = ~/v\n", 2, "", "1: the book \"a\" has no directory"},
      {"[a]\ndirectory = ~/a\n\n[b]\nvdir = ~/v\n", 2, "", "4: the book \"b\" has no directory"},
      {"[a]\ndirectory = ~/a\ncolour = red\n", 2, "", "3: unknown key \"colour\""},
      {"[a]\ndirectory = books/a\n", 2, "", "2: directory \"books/a\" is not an absolute path"},
      {"default = c\n[a]\ndirectory = ~/a\n", 2, "", "1: default names \"c\", which is no book"},
      {"[a]\ndirectory = ~/a\n[a]\ndirectory = ~/b\n", 2, "",
       "3: the book \"a\" is named twice (first on line 1)"},
      {"directory = ~/a\n[a]\n", 2, "", "1: only \"default\" comes before the first book"},
      {"[a]\ndirectory = ~/a\nread-only = maybe\n", 2, "", "3: read-only takes yes or no"},
      {"[a]\ndirectory ~/a\n", 2, "", "2: expected \"[NAME]\", \"KEY = VALUE\" or a comment"},
      {"[a\n", 2, "", "1: a section's header ends with \"]\""},
      {"[a]\ndirectory = ~/a\ndirectory = ~/b\n", 2, "", "3: directory is given twice"},
      {"[a]\ndirectory = ~/x\n[b]\ndirectory = ~/x/\n", 2, "",
       "3: the book \"b\" has the directory of \"a\""},
      {"[a]\ndirectory = ~/a\nvdir = ~/v\n[b]\ndirectory = ~/b\nvdir = ~/v\n", 2, "",
       "4: the book \"b\" has the vdir of \"a\""},
  };
  for (const Case &c : cases) {
    // A new home for each case, so a config from an earlier case cannot affect the result.
    Home home;
    home.Configure(c.text);
    ToolRun run = home.Run({"books"});
    EXPECT_EQ(run.status, c.status) << c.text << run.err;
    if (c.status == 0) {
      // The leading newline ties the match to the start of a row, which works for the first book
      // too because the heading comes before it. The two spaces that end c.out make the directory
      // match in full: "HOME/a#1/" with its slash kept would fail.
      std::string line = std::string("\n") + c.out + "\n" + c.err + "\n";
      // Puts the real path in for each HOME; the first case has two, one in the directory and one
      // in the vdir note.
      for (size_t at; (at = line.find("HOME")) != std::string::npos;) {
        line.replace(at, 4, home.dir.path);
      }
      // Searching from 1 skips the leading newline and finds the one between row and notes. The
      // notes must be copied out before the resize below cuts them off; they keep their final
      // newline, so extra text after them in the output is a mismatch.
      std::string notes = line.substr(line.find('\n', 1) + 1);
      line.resize(line.find('\n', 1));
      size_t at = run.out.find(line);
      ASSERT_NE(at, std::string::npos) << line << "\nin:\n" << run.out;
      // The directory column is as wide as its longest path, so a shorter path is followed by more
      // than two spaces. Skipping them finds the notes whatever the length of the temporary path.
      at = run.out.find_first_not_of(' ', at + line.size());
      EXPECT_EQ(run.out.substr(at, notes.size()), notes) << run.out;
    } else {
      // rfind with position 0 can only match at the start, so this asks whether stderr begins with
      // the text; what follows it is left open.
      EXPECT_EQ(run.err.rfind("abm: " + home.config() + ":" + c.err, 0), 0u) << c.text << "\n"
                                                                             << run.err;
      // A command that needs no book still runs.
      EXPECT_EQ(home.Run({"completion", "bash"}).status, 0);
    }
  }
  // A config that cannot be read is no empty config.
  Home home;
  // A directory stands where the config file should be, so reading it fails whatever the user's
  // permissions are. The status is 3, unlike the 2 of a file that is read but has a mistake.
  std::filesystem::create_directories(home.config());
  ToolRun run = home.Run({"list"});
  EXPECT_EQ(run.status, 3);
  EXPECT_CONTAINS(run.err, "cannot read the config " + home.config());
#ifndef _WIN32
  // Without XDG_CONFIG_HOME, ~/.config holds it (Windows has %APPDATA% instead).
  Home plain;
  std::filesystem::create_directories(plain.dir.Join(".config/abm"));
  WriteText(plain.dir.Join(".config/abm/config"), "[only]\ndirectory = ~/only\n");
  // Home::Run would set XDG_CONFIG_HOME, so the tool is started directly with HOME alone.
  run = RunTool({"books"}, {{"HOME", plain.dir.path}});
  EXPECT_CONTAINS(run.out, "only  -        " + plain.dir.Join("only"));
#endif
}

// The configs the README and the man page show, as printed.
TEST(Config, TheReadmesAndTheManPagesConfigsReadAsPrinted) {
  std::string readme = ReadText(ABM_README);
  // Takes the first bare fence after the heading; the 4 steps over the three backticks and the
  // newline, so the text starts at the first line of the config.
  size_t at = readme.find("```\n", readme.find("\n## Several books")) + 4;
  std::string man = ReadText(ABM_MAN_PAGE);
  size_t from = man.find(".nf\n", man.find(".SS Several books")) + 4;
  std::string manText = man.substr(from, man.find(".fi\n", from) - from);
  // The man page writes a hyphen as a backslash and "-". Dropping the backslash turns "read\-only"
  // into "read-only", as a reader sees it on the screen.
  for (size_t dash; (dash = manText.find("\\-")) != std::string::npos;) manText.erase(dash, 1);
  for (const std::string &text : {readme.substr(at, readme.find("```", at) - at), manText}) {
    Home home;
    home.Configure(text);
    ToolRun run = home.Run({"books"});
    EXPECT_EQ(run.status, 0) << text << run.err;
    // Nothing but the config exists in this home, hence "-" for the entries. These lines tie the
    // test to the directories shown in both documents, so changing an example there means changing
    // them here.
    EXPECT_CONTAINS(run.out, "home  -        " + home.dir.path + "/.local/share/abm  default");
    EXPECT_CONTAINS(run.out, "work  -        " + home.dir.path + "/mail/work-book");
    EXPECT_CONTAINS(run.out, "read-only");
  }
}

TEST(Books, ListsEachBookWithItsEntriesAndWhatTheConfigSays) {
  ThreeBooks home;
  ToolRun run = home.Run({"books"});
  EXPECT_EQ(run.status, 0) << run.err;
  std::string path = home.dir.path;
  // The three directories are each path.size() + 10 long, and the heading "Directory" is 9. With a
  // gap of 2 the heading needs path.size() + 10 - 9 + 2 spaces, which is path.size() + 3. The 3
  // entries of work are two persons and a group.
  EXPECT_EQ(run.out, "Book  Entries  Directory" + std::string(path.size() + 3, ' ') +
                         "Notes\n"
                         "home  2        " +
                         path + "/home-book  default\n" + "work  3        " + path +
                         "/work-book  read-only\n" + "club  -        " + path +
                         "/club-book  no such directory\n");
  EXPECT_FALSE(FileExists(home.dir.Join("club-book")));
}

TEST(Books, ChangesGoToTheDefaultOrTheNamedBookAndDashCWins) {
  ThreeBooks home;
  // The paths of this outer home serve as markers in the cases; the loop swaps them for the same
  // paths in the home it really runs in.
  std::string other = home.dir.Join("other");
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string book;  // where the person lands; "" for nowhere
  };
  std::string message = "From: Di Vo <di@example.org>\nSubject: hi\n\nbody\n";
  std::string csv = home.dir.Join("in.csv");
  WriteText(csv, "Name,E-mail Address\nDi Vo,di@example.org\n");
  // The read-only refusal gives status 1 and no change. The last case names that same book but
  // succeeds, because -C sends the person to another directory and the read-only mark of work does
  // not apply there.
  std::vector<Case> cases = {
      {{"add", "Di Vo", "di@example.org"}, "", 0, "home-book"},
      {{"add-email"}, message, 0, "home-book"},
      {{"import", csv}, "", 0, "home-book"},
      {{"-b", "club", "add-email"}, message, 0, "club-book"},
      {{"--book=club", "import", csv}, "", 0, "club-book"},
      {{"-b", "work", "add", "Di Vo", "di@example.org"}, "", 1, ""},
      {{"-b", "work", "import", csv}, "", 1, ""},
      {{"-C", other, "-b", "work", "add", "Di Vo", "di@example.org"}, "", 0, "other"},
  };
  for (const Case &c : cases) {
    // All cases add the same person, so each needs untouched books; otherwise Di Vo from an
    // earlier case would be found in the wrong place.
    ThreeBooks fresh;
    std::vector<std::string> args = c.args;
    for (std::string &arg : args) {
      if (arg == csv) arg = fresh.dir.Join("in.csv");
      if (arg == other) arg = fresh.dir.Join("other");
    }
    WriteText(fresh.dir.Join("in.csv"), "Name,E-mail Address\nDi Vo,di@example.org\n");
    ToolRun run = fresh.Run(args, c.input);
    EXPECT_EQ(run.status, c.status) << args[0] << " " << args.back() << run.err;
    for (const char *book : {"home-book", "work-book", "club-book", "other"}) {
      // With -C each directory is looked at directly, whatever the config says. Only the output
      // counts: listing a directory that does not exist shows no Di Vo, which is the right answer
      // for it. An empty c.book equals none of the four names, so the person must be nowhere.
      ToolRun listed = fresh.Run({"-C", fresh.dir.Join(book), "list", "di@"});
      bool there = listed.out.find("Di Vo") != std::string::npos;
      EXPECT_EQ(there, c.book == book) << args[0] << " " << args.back() << " in " << book;
    }
    if (c.status == 1) {
      EXPECT_CONTAINS(run.err, "the book \"work\" is read-only");
    }
  }
  // A book that is not configured, and a reading command on a missing one.
  ToolRun run = home.Run({"-b", "play", "list"});
  EXPECT_EQ(run.status, 2);
  EXPECT_CONTAINS(run.err, "no book named \"play\" in " + home.config() + " (home, work, club)");
  run = home.Run({"-b", "club", "list"});
  EXPECT_EQ(run.status, 3);
  EXPECT_CONTAINS(run.err, "no such directory");
  EXPECT_FALSE(FileExists(home.dir.Join("club-book")));
  // $ABM_DIR names one book as before, -b over it.
  std::vector<EnvVar> env = home.Env();
  // Bo Ray is only in work and Cy Tan only in home, so each name shows which book was read.
  env.push_back({"ABM_DIR", home.dir.Join("work-book")});
  EXPECT_CONTAINS(RunTool({"list"}, env).out, "Bo Ray");
  EXPECT_CONTAINS(RunTool({"-b", "home", "list"}, env).out, "Cy Tan");
}

TEST(Books, QueryListAndShowGoOverEveryBookMarkingEachResult) {
  ThreeBooks home;
  // The missing club costs a note on stderr but not the status, and stdout holds only results. The
  // same person with the same address in two books stays two results.
  ToolRun run = home.Run({"query", "ann"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out,
            "abm: 2 matches for \"ann\"\n"
            "ann@example.org\tAnn Lee\t[home] friend\n"
            "ann@example.org\tAnn Lee\t[work] friend\n");
  EXPECT_CONTAINS(run.err, "book \"club\": no book in " + home.dir.Join("club-book"));
  // A group of one book gives that book's persons, each once.
  run = home.Run({"query", "staff"});
  // Ann Lee is in home too, but the group belongs to work, so only her entry there is given. Bo
  // Ray has no comment, and his line ends right after the book's mark.
  EXPECT_EQ(run.out,
            "abm: 2 matches for \"staff\"\n"
            "ann@example.org\tAnn Lee\t[work] friend\n"
            "bo@work.example\tBo Ray\t[work]\n");
  EXPECT_EQ(home.Run({"query", "nobody"}).status, 1);
  // With a book named, the results carry no "[work]" mark.
  EXPECT_EQ(home.Run({"-b", "work", "query", "ann"}).out,
            "abm: 1 match for \"ann\"\nann@example.org\tAnn Lee\tfriend\n");
  // Ann Lee matches through the "o" in "example.org"; Cy Tan at "example.net" and the group Staff
  // have none and are left out. Numbers stay those of each book, so 1 appears twice.
  run = home.Run({"list", "o"});
  EXPECT_EQ(run.out,
            "Book  #  Kind    Name     Address          Comment\n"
            "home  1  person  Ann Lee  ann@example.org  friend\n"
            "work  1  person  Ann Lee  ann@example.org  friend\n"
            "work  2  person  Bo Ray   bo@work.example\n");
  run = home.Run({"list", "--json", "bo"});
  EXPECT_CONTAINS(run.out, "{\"book\": \"work\", \"index\": 2, \"kind\": \"person\"");
  run = home.Run({"show", "ann lee"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.find("Book:      home\nName:      Ann Lee\n"), 0u) << run.out;
  EXPECT_CONTAINS(run.out, "\n\nBook:      work\nName:      Ann Lee\n");
  run = home.Run({"show", "nobody"});
  EXPECT_EQ(run.status, 1);
  EXPECT_CONTAINS(run.err, "in \"work\": no entry named \"nobody\"");
  EXPECT_FALSE(FileExists(home.dir.Join("club-book")));
}

TEST(Books, NumbersAreRefusedWithoutABookWhenSeveralAreConfigured) {
  ThreeBooks home;
  // One number among names is enough to be refused, as in the merge. The missing club counts among
  // the 3 configured books.
  std::vector<std::vector<std::string>> refused = {
      {"delete", "-y", "1"},    {"edit", "2", "--comment", "x"},  {"show", "1"},
      {"merge", "Cy Tan", "1"}, {"group", "add", "Friends", "2"},
  };
  for (const std::vector<std::string> &args : refused) {
    ToolRun run = home.Run(args);
    EXPECT_EQ(run.status, 2) << args[0];
    EXPECT_CONTAINS(run.err,
                    "is a number of one book's listing, and 3 books are configured: "
                    "name the book with -b NAME (home, work, club)");
  }
  // Number 2 is Bo Ray in work and Cy Tan in home, so these two runs prove that the number is
  // looked up in the named book.
  EXPECT_CONTAINS(home.Run({"-b", "work", "show", "2"}).out, "Name:      Bo Ray");
  ToolRun run = home.Run({"-b", "home", "delete", "-y", "2"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "deleted 2 \"Cy Tan\"\n");
  // A name needs no book: it is the default book's.
  EXPECT_EQ(home.Run({"delete", "-y", "ann lee"}).out, "deleted 1 \"Ann Lee\"\n");
  // Deleting by name took Ann Lee from home only; her entry in work must survive.
  EXPECT_CONTAINS(home.Run({"-b", "work", "list"}).out, "Ann Lee");
  // With one book configured, numbers are its own.
  Home one;
  one.Configure("[only]\ndirectory = ~/b\n");
  ASSERT_EQ(one.Run({"add", "Ann Lee", "ann@example.org"}).status, 0);
  EXPECT_EQ(one.Run({"delete", "-y", "1"}).status, 0);
}

TEST(Books, SyncWithoutAVdirSyncsEveryBookAndGoesOnPastOneThatFails) {
  Home home;
  home.Configure(
      "[home]\ndirectory = ~/home-book\nvdir = ~/cards/home\n"
      "[work]\ndirectory = ~/work-book\nvdir = ~/cards/work\n"
      "[club]\ndirectory = ~/club-book\nvdir = ~/cards/club\n"
      "[plain]\ndirectory = ~/plain-book\n");
  // The directory of club is left out while its vdir is created below, so club fails for a
  // different reason than work, whose vdir is the obstacle.
  for (const char *book : {"home-book", "work-book", "plain-book"}) {
    std::filesystem::create_directories(home.dir.Join(book));
  }
  std::filesystem::create_directories(home.dir.Join("cards/home"));
  std::filesystem::create_directories(home.dir.Join("cards/club"));
  // work's vdir is a file in the way.
  WriteText(home.dir.Join("cards/work"), "not a directory\n");
  ASSERT_EQ(home.Run({"-b", "home", "add", "Ann Lee", "ann@example.org"}).status, 0);
  ASSERT_EQ(home.Run({"-b", "work", "add", "Bo Ray", "bo@work.example"}).status, 0);
  ToolRun run = home.Run({"sync"});
  // Home is synced although two later books fail, but the failures still decide the status.
  EXPECT_EQ(run.status, 3) << run.err;
  std::string cards = home.dir.Join("cards");
  EXPECT_CONTAINS(run.out,
                  "sync \"home\" with " + cards + "/home\nbook: unchanged; vdir: 1 written\n");
  EXPECT_CONTAINS(run.out, "sync \"work\" with " + cards + "/work\n");
  EXPECT_CONTAINS(run.out, "sync \"club\" with " + cards + "/club\n");
  EXPECT_EQ(run.out.find("plain"), std::string::npos);
  EXPECT_CONTAINS(run.err, "\"club\" not synced");
  // The 3 are the books with a vdir; plain has none and is neither counted nor mentioned.
  EXPECT_CONTAINS(run.err, "2 of 3 books not synced: \"work\", \"club\"");
  EXPECT_FALSE(FileExists(home.dir.Join("club-book")));
  size_t written = 0;
  for (const auto &card : std::filesystem::directory_iterator(cards + "/home")) {
    // The comparison adds 1 for a card and 0 for any other file the sync may keep there.
    written += card.path().extension() == ".vcf";
  }
  EXPECT_EQ(written, 1u);
  // Once the way is clear, the next run carries work too; home has nothing.
  std::filesystem::remove(home.dir.Join("cards/work"));
  std::filesystem::create_directories(home.dir.Join("cards/work"));
  std::filesystem::create_directories(home.dir.Join("club-book"));
  // Home was synced in the first run, so it has nothing to do now. That shows the failed run kept
  // what it had achieved.
  run = home.Run({"sync"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_CONTAINS(run.out, "/home\nnothing to do\n");
  EXPECT_CONTAINS(run.out, "/work\nbook: unchanged; vdir: 1 written\n");
  // One book by name syncs with its own vdir; a book without one needs VDIR.
  EXPECT_EQ(home.Run({"-b", "work", "sync"}).out, "nothing to do\n");
  run = home.Run({"-b", "plain", "sync"});
  EXPECT_EQ(run.status, 2);
  EXPECT_CONTAINS(run.err, "the book \"plain\" has no vdir");
}

#ifndef _WIN32
std::string Capture(const std::string &command) { return RunShell(command).out; }

// The README's mutt line, as mutt reads it and runs it, in a home whose
// config names three books: it finds the person in each book that has her.
TEST(Books, TheReadmesMuttLineQueriesEveryBook) {
  // "command -v" prints nothing for a program that is not found, so empty output means the test
  // cannot run here.
  if (Capture("command -v mutt").empty()) GTEST_SKIP() << "mutt is not installed";
  ThreeBooks home;
  std::string readme = ReadText(ABM_README);
  size_t at = readme.find("\nset query_command=");
  ASSERT_NE(at, std::string::npos);
  std::string rc = home.dir.Join("muttrc");
  // The length counts from at, one before the start, so the line's own newline is copied too: with
  // newlines at 10 and 50, the 40 characters from 11 to 50 are taken.
  WriteText(rc, readme.substr(at + 1, readme.find('\n', at + 1) - at));
  // -n keeps the system-wide muttrc out, and -Q prints the variable as mutt has parsed it, with
  // its quoting and escapes already resolved.
  std::string shown = Capture("HOME=" + home.dir.path + " mutt -n -F " + rc + " -Q query_command");
  std::string prefix = "query_command=\"";
  ASSERT_EQ(shown.compare(0, prefix.size(), prefix), 0) << shown;
  // Cuts between the prefix and the last quote, which also drops the newline after it.
  std::string command = shown.substr(prefix.size(), shown.rfind('"') - prefix.size());
  // Does what mutt does before running the command: the search text replaces "%s" as a quoted
  // shell word.
  command.replace(command.find("%s"), 2, "'lee'");
  std::string tools = std::filesystem::path(ABM_TOOL).parent_path().string();
  std::string script = home.dir.Join("query.sh");
  // A script file spares the command another layer of quoting, since it now contains quotes
  // itself. The built tool's directory goes first in PATH so that a plain "abm" finds it, and
  // ABM_DIR is unset because it would limit the query to one book. Stderr is dropped, as the note
  // about the missing club goes there.
  WriteText(script, "export PATH='" + tools + "':\"$PATH\" HOME='" + home.dir.path +
                        "' XDG_CONFIG_HOME='" + home.dir.Join("config") +
                        "' LC_ALL=C.UTF-8\nunset ABM_DIR\n" + command + " 2>/dev/null\n");
  // What the README shows of the same query.
  size_t shownAt = readme.find("$ abm query lee\n");
  ASSERT_NE(shownAt, std::string::npos);
  shownAt += std::strlen("$ abm query lee\n");
  std::string printed = readme.substr(shownAt, readme.find("```", shownAt) - shownAt);
  // The README's sample is checked against fixed text first and the real output against the sample
  // after, so a change in the tool's format fails here until the README is updated as well.
  EXPECT_EQ(printed,
            "abm: 2 matches for \"lee\"\n"
            "ann@example.org\tAnn Lee\t[home] friend\n"
            "ann@example.org\tAnn Lee\t[work] friend\n");
  EXPECT_EQ(Capture("sh '" + script + "'"), printed);
}
#endif

}  // namespace
}  // namespace abmtest
