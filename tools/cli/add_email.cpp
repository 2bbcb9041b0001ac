// add-email: the sender of a mail message (with --all its other addresses
// too) into the book, as a mail client's pipe hands the message over.
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "cli/book_change.h"
#include "cli/pick.h"
#include "cli/shared.h"
#include "exchange/formats.h"
#include "exchange/mail.h"
#include "system/system.h"
#include "text/text.h"

namespace abmtool {

namespace {

// No mail header comes near this.
constexpr size_t kMaxHeaderBytes = 1 << 20;
// What follows the header is read and dropped up to this much, so that a
// mail client piping a message with its attachments sees its pipe read to
// the end; an endless body ends the read here.
constexpr size_t kMaxDrainedBytes = size_t{64} << 20;

// The message's header from standard input, up to its first empty line;
// false when no empty line ends it within kMaxHeaderBytes.
bool ReadHeader(std::string *header) {
  BinaryStandardInput();
  size_t end = std::string::npos, drained = 0;
  char chunk[1 << 16];
  size_t got = 0;
  while (drained < kMaxDrainedBytes && (got = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
    if (end != std::string::npos) {
      drained += got;
      continue;
    }
    // The search goes back three bytes: an empty line may span two reads.
    size_t from = header->size() < 3 ? 0 : header->size() - 3;
    header->append(chunk, got);
    size_t lf = header->find("\n\n", from);
    size_t crlf = header->find("\r\n\r\n", from);
    if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) lf = crlf + 2;
    // A message that starts with its empty line has no header.
    if (header->compare(0, 1, "\n") == 0 || header->compare(0, 2, "\r\n") == 0) lf = 0;
    if (lf != std::string::npos) {
      end = lf;
      drained = header->size() - end;
      header->resize(end + 1);
    } else if (header->size() > kMaxHeaderBytes) {
      return false;
    }
  }
  return true;
}

// One address to add: book text, or why it cannot be.  The name is fitted
// to the book (FittedName): the address is what the user wants kept.
struct Candidate {
  std::string name;
  std::string address;
  std::string shown;   // for messages: "Hans Müller" <hans@example.de>
  std::string fitted;  // how the name was fitted, or ""
  std::string refusal;

  // The mailbox as the message gave it, for messages.
  static std::string Shown(const Mailbox &mailbox) {
    return TerminalText(Utf8ToTerminal(mailbox.name), true) + " <" +
           TerminalText(Utf8ToTerminal(mailbox.address)) + ">";
  }
};

Candidate Prepare(const Mailbox &mailbox) {
  Candidate candidate;
  // A bare address, or a name in a character set that cannot be read,
  // names its person by the address's local part.
  std::string utf8 = mailbox.problem.empty() ? mailbox.name : "";
  Mailbox named = mailbox;
  if (named.name.empty() || !mailbox.problem.empty()) {
    named.name = mailbox.address.substr(0, mailbox.address.find('@'));
  }
  candidate.shown = Candidate::Shown(named);
  std::string problem, exact;
  if (!Utf8ToBook(mailbox.address, &candidate.address, &problem)) {
    candidate.refusal = "the address: " + problem;
    return candidate;
  }
  candidate.name = FittedNameOfUtf8(utf8, candidate.address);
  if (!mailbox.problem.empty()) {
    candidate.fitted = "<" + mailbox.address + ">: " + mailbox.problem + "; stored as " +
                       Quoted(DisplayName(candidate.name));
  } else if (!utf8.empty() && (!Utf8ToBook(utf8, &exact, &problem) || exact != candidate.name)) {
    candidate.fitted = StoredAs(utf8, candidate.name);
  }
  candidate.refusal = Refusal(candidate.name, candidate.address, "");
  return candidate;
}

// The person that has `address` already, without regard to case.
const SetEntry *HolderOf(const std::vector<SetEntry> &entries, const std::string &address) {
  for (const SetEntry &entry : entries) {
    if (!entry.entry.group && SameAsciiNoCase(entry.entry.address, address)) return &entry;
  }
  return nullptr;
}

std::string LowerAscii(std::string text) {
  for (char &c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Warnings and refusals of one message are listed up to this many each;
// the rest are counted.
constexpr int kListedSkips = 20;

// The message's mailboxes: From, and with --all To and Cc, each address
// once; what is no address is skipped with a warning.
std::vector<Mailbox> MessageMailboxes(const std::string &header, bool all) {
  std::vector<Mailbox> mailboxes;
  std::set<std::string> seen;
  int skipped = 0;
  for (const char *field : {"From", "To", "Cc"}) {
    if (!all && std::string(field) != "From") break;
    for (const std::string &body : HeaderFields(header, field)) {
      for (const Mailbox &mailbox : ParseAddressList(body)) {
        if (!mailbox.notAnAddress.empty()) {
          if (skipped++ < kListedSkips) {
            std::string shown = mailbox.name.empty() ? TerminalText(mailbox.address, true)
                                                     : Candidate::Shown(mailbox);
            Warning("skipped %s in the %s: line: %s", shown.c_str(), field,
                    mailbox.notAnAddress.c_str());
          }
          continue;
        }
        if (seen.insert(LowerAscii(mailbox.address)).second) mailboxes.push_back(mailbox);
      }
    }
  }
  if (skipped > kListedSkips) Warning("%d more skipped", skipped - kListedSkips);
  return mailboxes;
}

}  // namespace

int RunAddEmail(const Command &command) {
  bool all = command.Has("--all");
  std::string header;
  if (!ReadHeader(&header)) {
    Error("the message's header has no end within %ld bytes (no empty line); nothing added",
          static_cast<long>(kMaxHeaderBytes));
    return kExitFailed;
  }
  std::vector<Mailbox> mailboxes = MessageMailboxes(header, all);
  if (mailboxes.empty()) {
    Error("no address in the message's %s", all ? "From:, To: or Cc: lines" : "From: line");
    return kExitFailed;
  }
  if (mailboxes.size() > ABM_MAX_ENTRIES) {
    Error("the message names %ld addresses, more than a book holds (%d); nothing added",
          static_cast<long>(mailboxes.size()), ABM_MAX_ENTRIES);
    return kExitFailed;
  }
  if (!PrepareBookDirectory(command)) return kExitIo;
  ChangingBook open(command);
  if (!open.Begun()) return open.status;
  std::vector<Candidate> added;
  std::vector<std::string> kept;
  int refused = 0;
  for (const Mailbox &mailbox : mailboxes) {
    Candidate candidate = Prepare(mailbox);
    if (candidate.refusal.empty()) {
      const SetEntry *holder = HolderOf(open.entries, candidate.address);
      if (holder != nullptr) {
        kept.push_back(std::string(1, '<')
                           .append(TerminalText(Utf8ToTerminal(mailbox.address)))
                           .append("> is in the book already: ")
                           .append(std::to_string(holder->number))
                           .append(" ")
                           .append(Quoted(holder->entry.name)));
        continue;
      }
      ChangeResult result = ChangesAddPerson(open.set.changes, candidate.name.c_str(),
                                             candidate.address.c_str(), "", nullptr);
      if (result == kChangeOk) {
        added.push_back(candidate);
        continue;
      }
      candidate.refusal = ChangeResultText(result);
    }
    if (refused++ < kListedSkips) {
      Error("cannot add %s: %s", candidate.shown.c_str(), candidate.refusal.c_str());
    }
  }
  if (refused > kListedSkips) Error("%d more addresses refused", refused - kListedSkips);
  if (!added.empty() && open.set.Commit() != kChangeOk) {
    Error("cannot add the message's addresses: the book in %s cannot be written; nothing changed",
          ShownPath(command.directory).c_str());
    return kExitIo;
  }
  for (const Candidate &candidate : added) {
    std::printf("added %s <%s>\n", Quoted(DisplayName(candidate.name)).c_str(),
                BookToTerminal(Cell(candidate.address)).c_str());
    if (!candidate.fitted.empty()) Warning("%s", candidate.fitted.c_str());
  }
  for (const std::string &line : kept) std::printf("%s\n", line.c_str());
  return refused > 0 ? kExitFailed : kExitOk;
}

}  // namespace abmtool
