// abm sync over a vdir and a book directory that another program has
// written into: names that reach outside the vdir, links planted where sync
// writes, FIFOs where it reads, files far larger than any it writes, and a
// journal that goes round in circles.  Each case must end promptly with the
// files outside the vdir untouched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool_runner.h"

namespace abmtest {
namespace {

struct Place {
  TempDir root;
  std::string book = root.Join("book");
  std::string vdir = root.Join("vdir");
  std::string outside = root.Join("victim.vcf");
};

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

std::string Joined(const std::vector<std::string> &lines) {
  std::string text;
  for (const std::string &line : lines) text += line + "\n";
  return text;
}

std::string StatePath(const Place &place) { return place.vdir + "/.abm-sync"; }

// The state's record lines, tab-separated fields each.
std::vector<std::vector<std::string>> Records(const Place &place) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> lines = Lines(ReadText(StatePath(place)));
  for (size_t k = 2; k < lines.size(); ++k) {
    std::vector<std::string> fields(1);
    for (char c : lines[k]) {
      if (c == '\t') {
        fields.emplace_back();
      } else {
        fields.back().push_back(c);
      }
    }
    records.push_back(fields);
  }
  return records;
}

void WriteRecords(const Place &place, const std::vector<std::vector<std::string>> &records) {
  std::vector<std::string> lines = Lines(ReadText(StatePath(place)));
  lines.resize(2);
  for (const auto &fields : records) {
    std::string line;
    for (size_t k = 0; k < fields.size(); ++k) line += (k > 0 ? "\t" : "") + fields[k];
    lines.push_back(line);
  }
  WriteText(StatePath(place), Joined(lines));
}

// Ann and the group Friends with her, synced once.
void SyncedPair(const Place &place) {
  ASSERT_EQ(RunBook(place.book, {"add", "Ann Lee", "ann@example.org"}).status, 0);
  ASSERT_EQ(RunBook(place.book, {"group", "new", "Friends"}).status, 0);
  ASSERT_EQ(RunBook(place.book, {"group", "add", "Friends", "Ann Lee"}).status, 0);
  ToolRun run = RunBook(place.book, {"sync", place.vdir});
  ASSERT_EQ(run.status, 0) << run.err;
}

// The file name of Ann's card.
std::string AnnsCard(const Place &place) {
  for (const auto &fields : Records(place)) {
    if (fields[2] == "p") return fields[0];
  }
  return "";
}

void Sparse(const std::string &path, off_t size) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(ftruncate(fd, size), 0);
  close(fd);
}

struct HostileCase {
  const char *what;
  std::function<void(const Place &)> plant;
  int status;                                // of the sync after the planting
  const char *message;                       // part of its standard error
  std::function<void(const Place &)> after;  // what must hold then
};

void OutsideUntouched(const Place &place) {
  EXPECT_EQ(ReadText(place.outside), "not a card\n");
  EXPECT_EQ(RunBook(place.book, {"list", "--all"}).out.find("Ann Lee") != std::string::npos, true);
}

void AnnEdited(const Place &place) {
  ASSERT_EQ(RunBook(place.book, {"edit", "--comment", "new comment", "Ann Lee"}).status, 0);
}

const off_t kMegabyte = 1 << 20;

const HostileCase kCases[] = {
    {"a state that names a card outside the vdir",
     [](const Place &place) {
       auto records = Records(place);
       for (auto &fields : records) {
         if (fields[2] == "p") fields[0] = "../victim.vcf";
       }
       WriteRecords(place, records);
       AnnEdited(place);
     },
     3, "names \"../victim.vcf\", which is no card file of the vdir", OutsideUntouched},
    {"a state whose group names a member by a path",
     [](const Place &place) {
       auto records = Records(place);
       for (auto &fields : records) {
         if (fields[2] == "g") fields[5] = "%2E%2E%2Fvictim.vcf";
       }
       WriteRecords(place, records);
     },
     3, "names \"../victim.vcf\", which is no card file of the vdir", OutsideUntouched},
    {"a link planted where the card's temporary file goes",
     [](const Place &place) {
       std::string temporary = place.vdir + "/." + AnnsCard(place) + ".abm-new";
       ASSERT_EQ(symlink(place.outside.c_str(), temporary.c_str()), 0);
       AnnEdited(place);
     },
     0, "",
     [](const Place &place) {
       OutsideUntouched(place);
       EXPECT_NE(ReadText(place.vdir + "/" + AnnsCard(place)).find("NOTE:new comment"),
                 std::string::npos);
       EXPECT_FALSE(FileExists(place.vdir + "/." + AnnsCard(place) + ".abm-new"));
     }},
    {"a link planted where the state's temporary file goes",
     [](const Place &place) {
       ASSERT_EQ(symlink(place.outside.c_str(), (place.vdir + "/..abm-sync.abm-new").c_str()), 0);
       AnnEdited(place);
     },
     0, "",
     [](const Place &place) {
       OutsideUntouched(place);
       EXPECT_NE(ReadText(StatePath(place)).find("abm sync state"), std::string::npos);
     }},
    {"temporary files a run cut short left, beside other dot files",
     [](const Place &place) {
       WriteText(place.vdir + "/." + AnnsCard(place) + ".abm-new", "BEGIN:VCARD\n");
       WriteText(place.vdir + "/..abm-sync.abm-new", "abm sync state 1\n");
       WriteText(place.vdir + "/.notes.txt.abm-new", "someone else's\n");
       WriteText(place.vdir + "/.x.vcf.tmp", "someone else's\n");
     },
     0, "",
     [](const Place &place) {
       EXPECT_FALSE(FileExists(place.vdir + "/." + AnnsCard(place) + ".abm-new"));
       EXPECT_FALSE(FileExists(place.vdir + "/..abm-sync.abm-new"));
       EXPECT_TRUE(FileExists(place.vdir + "/.notes.txt.abm-new"));
       EXPECT_TRUE(FileExists(place.vdir + "/.x.vcf.tmp"));
     }},
    {"a FIFO in the state's place",
     [](const Place &place) {
       unlink(StatePath(place).c_str());
       ASSERT_EQ(mkfifo(StatePath(place).c_str(), 0600), 0);
     },
     3, ".abm-sync is not a regular file", OutsideUntouched},
    {"a FIFO in the journal's place",
     [](const Place &place) {
       std::string journal = place.book + "/ADDRBOOK.EDITS";
       unlink(journal.c_str());
       ASSERT_EQ(mkfifo(journal.c_str(), 0600), 0);
     },
     3, "ADDRBOOK.EDITS is not a regular file",
     [](const Place &place) {
       OutsideUntouched(place);
       // An edit appends to the journal before it saves: refused too.
       ToolRun edit = RunBook(place.book, {"edit", "--comment", "new comment", "Ann Lee"});
       EXPECT_EQ(edit.status, 3) << edit.err;
       EXPECT_CONTAINS(edit.err, "ADDRBOOK.EDITS cannot be written; nothing changed");
     }},
    {"a FIFO in a card's place",
     [](const Place &place) {
       std::string card = place.vdir + "/" + AnnsCard(place);
       unlink(card.c_str());
       ASSERT_EQ(mkfifo(card.c_str(), 0600), 0);
     },
     0, "", [](const Place &) {}},
    {"a state that records one card twice",
     [](const Place &place) {
       auto records = Records(place);
       for (const auto &fields : Records(place)) {
         if (fields[2] == "p") records.push_back(fields);
       }
       WriteRecords(place, records);
     },
     3, "line 5 records ",
     [](const Place &place) {
       std::string err = RunBook(place.book, {"sync", place.vdir}).err;
       EXPECT_CONTAINS(err, AnnsCard(place) + " again, as line");
       EXPECT_CONTAINS(err, "move it aside");
       OutsideUntouched(place);
       EXPECT_EQ(Lines(RunBook(place.book, {"list", "--all"}).out).size(), 3u);
     }},
    {"the journal as a link to a file outside the book's directory",
     [](const Place &place) {
       std::string journal = place.book + "/ADDRBOOK.EDITS";
       unlink(journal.c_str());
       ASSERT_EQ(symlink(place.outside.c_str(), journal.c_str()), 0);
     },
     3, "ADDRBOOK.EDITS is a symbolic link",
     [](const Place &place) {
       ToolRun edit = RunBook(place.book, {"edit", "--comment", "new comment", "Ann Lee"});
       EXPECT_EQ(edit.status, 3) << edit.err;
       EXPECT_CONTAINS(edit.err, "ADDRBOOK.EDITS cannot be written; nothing changed");
       OutsideUntouched(place);
     }},
    {"the journal as a link that leads nowhere",
     [](const Place &place) {
       std::string journal = place.book + "/ADDRBOOK.EDITS";
       unlink(journal.c_str());
       ASSERT_EQ(symlink((place.root.Join("nowhere")).c_str(), journal.c_str()), 0);
     },
     3, "ADDRBOOK.EDITS is a symbolic link",
     [](const Place &place) {
       EXPECT_EQ(RunBook(place.book, {"edit", "--comment", "new comment", "Ann Lee"}).status, 3);
       EXPECT_FALSE(FileExists(place.root.Join("nowhere")));
     }},
    {"a book whose save fails",
     [](const Place &place) {
       AnnEdited(place);  // saved: the journal has its line
       std::filesystem::create_directories(place.book + "/ADDRBOOK.TMP/kept");
     },
     0, "",
     [](const Place &place) {
       std::string journal = ReadText(place.book + "/ADDRBOOK.EDITS");
       ASSERT_FALSE(journal.empty());
       ToolRun edit = RunBook(place.book, {"edit", "--comment", "another", "Ann Lee"});
       EXPECT_EQ(edit.status, 3) << edit.err;
       EXPECT_CONTAINS(edit.err, "nothing changed");
       EXPECT_EQ(ReadText(place.book + "/ADDRBOOK.EDITS"), journal);
     }},
    {"a damaged state of 300 MB",
     [](const Place &place) { Sparse(StatePath(place), 300 * kMegabyte); }, 3,
     ".abm-sync holds 300 MB of a state, more than abm reads (32 MB)", OutsideUntouched},
    {"a journal of 1 GB",
     [](const Place &place) { Sparse(place.book + "/ADDRBOOK.EDITS", 1024 * kMegabyte); }, 3,
     "ADDRBOOK.EDITS holds 1024 MB of edits not yet synced, more than abm reads (16 MB)",
     OutsideUntouched},
    {"a card of 1 GB",
     [](const Place &place) { Sparse(place.vdir + "/huge.vcf", 1024 * kMegabyte); }, 0,
     "huge.vcf: kept out of the book: larger than 16 MB",
     [](const Place &place) {
       struct stat info;
       ASSERT_EQ(stat((place.vdir + "/huge.vcf").c_str(), &info), 0);
       EXPECT_EQ(info.st_size, 1024 * kMegabyte);
       EXPECT_EQ(Lines(RunBook(place.book, {"list", "--all"}).out).size(), 3u);
     }},
};

TEST(HostileVdir, EveryCaseEndsPromptlyAndWritesNothingOutside) {
  for (const HostileCase &hostile : kCases) {
    SCOPED_TRACE(hostile.what);
    Place place;
    WriteText(place.outside, "not a card\n");
    SyncedPair(place);
    hostile.plant(place);
    ToolRun run = RunBook(place.book, {"sync", place.vdir});
    EXPECT_EQ(run.status, hostile.status) << run.out << run.err;
    EXPECT_CONTAINS(run.err, hostile.message);
    hostile.after(place);
  }
}

// An edited entry pairs with its card through the journal however long
// the journal's circles are: 2 000 contacts last synced, their entries all
// replaced by others, and a journal of 680 KB that leads each old digest
// round all of them ten times.  A walk that is not linear in the journal
// takes minutes here.
TEST(HostileVdir, ACyclicJournalIsWalkedOnce) {
  Place place;
  TempDir files;
  auto people = [&](const std::string &family) {
    std::string csv = "name,address,comment\n";
    // Appended piece by piece, where GCC 12 warns falsely at -O2 of a sum.
    for (int k = 0; k < 2000; ++k) {
      std::string number = std::to_string(k);
      csv.append("P").append(number).append(" ").append(family);
      csv.append(",p").append(number).append("@x.org,\n");
    }
    return csv;
  };
  WriteText(files.Join("old.csv"), people("Old"));
  WriteText(files.Join("new.csv"), people("New"));
  ASSERT_EQ(RunBook(place.book, {"import", files.Join("old.csv")}).status, 0);
  ASSERT_EQ(RunBook(place.book, {"sync", place.vdir}).status, 0);
  std::vector<std::string> digests;
  for (const auto &fields : Records(place)) digests.push_back(fields[3]);
  ASSERT_EQ(digests.size(), 2000u);
  std::string journal;
  for (int round = 0; round < 10; ++round) {
    for (size_t k = 0; k < digests.size(); ++k) {
      journal += digests[k] + " " + digests[(k + 1) % digests.size()] + "\n";
    }
  }
  ASSERT_GE(journal.size(), 680u * 1000);
  TempDir other;
  ASSERT_EQ(RunBook(other.path, {"import", files.Join("new.csv")}).status, 0);
  WriteFile(place.book + "/ADDRBOOK.DAT", ReadFile(other.BookPath()));
  WriteText(place.book + "/ADDRBOOK.EDITS", journal);
  ToolRun run = RunBook(place.book, {"sync", place.vdir});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "book: unchanged; vdir: 2000 written, 2000 removed\n");
  run = RunBook(place.book, {"sync", place.vdir});
  EXPECT_EQ(run.out, "nothing to do\n") << run.err;
}

}  // namespace
}  // namespace abmtest
