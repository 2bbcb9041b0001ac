// The caller's instance record and the frame every exported call follows:
// the book is locked at the start of a call and unlocked at its end, and
// its address is kept in the instance in between.
#pragma once

#include <cstddef>

#include "abm.h"
#include "platform/platform.h"
#include "registry/registry.h"

struct ABMBook;

// The buffers hold the entry being added: the longest text and a zero.
struct ABMInstance {
  LiveLink live;  // in g_liveInstances from ABMInitialize to ABMTerminate
  PlatHandle bookHandle;
  ABMBook *book;  // valid from BeginBookCall to EndBookCall
  char comment[ABM_MAX_COMMENT_LENGTH + 1];
  char address[ABM_MAX_ADDRESS_LENGTH + 1];
  char name[ABM_MAX_NAME_LENGTH + 1];
};

// The instances of the process that ABMInitialize made and ABMTerminate has
// not yet closed.  Calls look the caller's address up here first, so a
// terminated instance is refused instead of read.
extern LiveSet g_liveInstances;

inline bool InstanceIsLive(const ABMInstance *instance) {
  static_assert(offsetof(ABMInstance, live) == 0, "an instance's address is its link's");
  return LiveSetHas(&g_liveInstances, reinterpret_cast<uintptr_t>(instance));
}

inline ABMBook *BeginBookCall(ABMInstance *instance) {
  instance->book = static_cast<ABMBook *>(PlatRecordLock(instance->bookHandle));
  return instance->book;
}

inline void EndBookCall(ABMInstance *instance) {
  PlatRecordUnlock(instance->bookHandle);
  instance->book = nullptr;
}
