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
    case kPlatFindingSystem:
      break;
  }
  return SystemErrorText(failure.error);
}

std::string FailureReason(const BookFailure &failure) {
  std::string path = failure.path;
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
    case kPlatFindingSystem:
      break;
  }
  return Refused(platform, path) + ": " + SystemErrorText(platform.error);
}

}  // namespace abmtool
