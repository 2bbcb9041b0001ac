// Process memory service: every record and string the library builds or
// hands out.  Works only while the process is attached (between its first
// ABMInitialize and its last ABMTerminate); outside that, allocation yields
// null and release does nothing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

struct ProcessPool {
  PlatHandle next;
  PlatHandle self;            // kept locked for the record's whole life
  uintptr_t processIdentity;  // PlatProcessIdentity() of the process that made it
  uint16_t attachCount;
};

// True when the process holds one more attachment: false when the record
// cannot be made or the 16-bit count is at its top.
bool MemAttach();
void MemDetach();
// Zero-filled block of `size` modulo 65536 bytes, or null (size 0, not
// attached, no memory).
void *MemAlloc(size_t size);
// The same without the zero fill, for a block its caller writes in full
// before reading any of it (a file image's chunks).
void *MemAllocUncleared(size_t size);
void MemFree(void *address);
char *MemStrDup(const char *string);

#ifdef ABM_TESTING
// Attachments of this process (0 when unattached) and blocks allocated and
// not yet released.
unsigned MemAttachCount();
long MemBlocksOutstanding();
#endif
