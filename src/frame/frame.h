// The caller's instance record and the frame every exported call follows:
// the book is locked at the start of a call and unlocked at its end, and
// its address is kept in the instance in between.
#pragma once

#include "abm.h"
#include "platform/platform.h"

struct ABMBook;

constexpr size_t kNameCapacity = 25;   // 24 characters and a zero
constexpr size_t kTextCapacity = 256;  // 255 characters and a zero

struct ABMInstance {
  PlatHandle bookHandle;
  ABMBook *book;  // valid from BeginBookCall to EndBookCall
  char comment[kTextCapacity];
  char address[kTextCapacity];
  char name[kNameCapacity];
};

inline ABMBook *BeginBookCall(ABMInstance *instance) {
  instance->book = static_cast<ABMBook *>(PlatRecordLock(instance->bookHandle));
  return instance->book;
}

inline void EndBookCall(ABMInstance *instance) {
  PlatRecordUnlock(instance->bookHandle);
  instance->book = nullptr;
}
