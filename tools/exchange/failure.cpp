#include "exchange/failure.h"

#include <cstdio>

#include "system/system.h"

namespace abmtool {

namespace {

// "10", "0.2": a wait in seconds, as short as it can be said.
std::string Seconds(uint32_t milliseconds) {
  if (milliseconds % 1000 == 0) return std::to_string(milliseconds / 1000);
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", milliseconds / 1000.0);
  return text;
}

// The step the system refused, around the file's path.
std::string Refused(const PlatFailure &failure, const std::string &path) {
  switch (failure.step) {
    case kPlatStepOpen:
      return (failure.onTemporary != 0 ? "cannot create " : "cannot open ") + path;
    case kPlatStepLookUp:
      return "cannot look at " + path;
    case kPlatStepRead:
      return "cannot read " + path;
    case kPlatStepWrite:
      return "cannot write " + path;
    case kPlatStepFlush:
      return "cannot flush " + path + " to the disk";
    case kPlatStepClose:
      return "cannot close " + path;
    case kPlatStepPermissions:
      return "cannot give " + path + " the book's permissions";
    case kPlatStepRename:
      return "cannot put the new book in the place of " + path;
    case kPlatStepLock:
      return "cannot lock " + path;
    case kPlatStepAllocate:
    case kPlatStepNone:
      break;
  }
  return "cannot use " + path;
}

// A book file that is there only under another letter case: the book is
// neither read nor written beside it until it is renamed.
std::string CaseVariant(const std::string &path, const std::string &found) {
  size_t cut = path.find_last_of("/\\");
  std::string directory = cut == std::string::npos ? "" : path.substr(0, cut + 1);
  std::string wanted = cut == std::string::npos ? path : path.substr(cut + 1);
  return "there is no " + path + ", only " + directory + found +
         ", whose name differs in letter case; rename it to " + wanted + " to use it (mv '" +
         directory + found + "' '" + path + "')";
}

// Who may change a lock file that this user may not open for writing.
std::string Owner(const BookFailure &failure) {
  const PlatFailure &platform = failure.platform;
  if (failure.file != kBookFileLock || platform.ownerKnown == 0) return "";
  std::string owner = UserName(platform.owner);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", platform.mode & 07777);
  return " (" + (owner.empty() ? std::string() : "owner " + owner + ", ") + "mode " + mode +
         "; its owner can let every user of the book lock it with chmod a+rw)";
}

std::string Malformed(const BookFailure &failure) {
  std::string path = failure.path;
  switch (failure.malformation) {
    case kMalformedEmpty:
      return path + " is empty";
    case kMalformedMark: {
      char mark[8];
      std::snprintf(mark, sizeof mark, "0x%02x", failure.mark);
      return path + " is not an address book (format mark " + mark + ")";
    }
    case kMalformedEndsEarly:
      return path + " is damaged: it ends at offset " + std::to_string(failure.offset) +
             (failure.entry > 0 ? " inside entry " + std::to_string(failure.entry)
                                : std::string(" inside its header")) +
             " (see 'abm check')";
    case kMalformedOther:
      break;
  }
  return "cannot load " + path;
}

}  // namespace

std::string FailureCause(const PlatFailure &failure) {
  switch (failure.finding) {
    case kPlatFindingNotRegular:
      return "not a regular file";
    case kPlatFindingLinkNowhere:
      return "a symbolic link that leads nowhere";
    case kPlatFindingHeld:
      return "another program holds it";
    case kPlatFindingNoMemory:
      return "not enough memory";
    case kPlatFindingLockLost:
      return "the lock file was removed or replaced while the change held it";
    case kPlatFindingCaseVariant:
      return std::string("only ") + failure.name +
             " is there, whose name differs in letter case (rename it to " + kPlatBookName +
             " to use it)";
    case kPlatFindingReplacedMeanwhile:
      return "another program replaced it without taking the book's lock";
    case kPlatFindingSystem:
      break;
  }
  return SystemErrorText(failure.error);
}

std::string FailureReason(const BookFailure &failure) {
  std::string path = PathFromSystem(failure.path);
  const PlatFailure &platform = failure.platform;
  switch (failure.problem) {
    case kBookProblemNone:
      return "";
    case kBookProblemNoMemory:
      return "not enough memory";
    case kBookProblemDirectory:
      return "the directory's name is too long, or the current directory cannot be found";
    case kBookProblemMalformed:
      return Malformed(failure);
    case kBookProblemFile:
      break;
  }
  switch (platform.finding) {
    case kPlatFindingNotRegular:
      return path + " is not a regular file";
    case kPlatFindingLinkNowhere:
      return path + " is a symbolic link that leads nowhere";
    case kPlatFindingHeld:
      return "another program has held the book's lock for " + Seconds(failure.waitedMilliseconds) +
             " s (" + path + ")";
    case kPlatFindingNoMemory:
      return "not enough memory";
    case kPlatFindingLockLost:
      return "the lock file " + path +
             " was removed or replaced while the change held it; nothing was saved";
    case kPlatFindingCaseVariant:
      return CaseVariant(path, platform.name);
    case kPlatFindingReplacedMeanwhile:
      return "another program replaced " + path +
             " without taking the book's lock; nothing was saved";
    case kPlatFindingSystem:
      break;
  }
  return Refused(platform, path) + ": " + SystemErrorText(platform.error) + Owner(failure);
}

}  // namespace abmtool
