// The caller's instance record and the frame every exported call follows:
// the book is locked at the start of a call and unlocked at its end, and
// its address is kept in the instance in between.
#pragma once

#include "abm.h"
#include "platform/platform.h"

struct ABMBook;

// The buffers hold the entry being added: the longest text and a zero.
struct ABMInstance {
  PlatHandle bookHandle;
  ABMBook *book;  // valid from BeginBookCall to EndBookCall
  char comment[ABM_MAX_COMMENT_LENGTH + 1];
  char address[ABM_MAX_ADDRESS_LENGTH + 1];
  char name[ABM_MAX_NAME_LENGTH + 1];
};

inline ABMBook *BeginBookCall(ABMInstance *instance) {
  instance->book = static_cast<ABMBook *>(PlatRecordLock(instance->bookHandle));
  return instance->book;
}

inline void EndBookCall(ABMInstance *instance) {
  PlatRecordUnlock(instance->bookHandle);
  instance->book = nullptr;
}
