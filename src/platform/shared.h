// What the POSIX and Windows platform files give the platform's files that
// both builds share, beside the interface in platform.h.
#pragma once

#include "platform/platform.h"

// Notes in *why (when not null) that a working buffer could not be had, with
// the system's own code for it.
void PlatNoteNoMemory(PlatFailure *why);

// Keeps `name` (a file name without its directory, cut to fit) in why->name.
void PlatKeepName(PlatFailure *why, const char *name);

// The temporary file name of `tag` (kPlatTempNameSize bytes with the
// terminator) into `out`.
inline constexpr size_t kPlatTempNameSize =
    sizeof kPlatTempPrefix - 1 + kPlatTempDigits + sizeof kPlatTempSuffix;
void PlatTemporaryName(uint64_t tag, char *out);
// Spreads a process's identity, a clock reading and a count into a tag that
// another process's is unlikely to equal.
uint64_t PlatMixTag(uint64_t value);

// The writer lock's file beyond byte 0, the same on both builds: byte 1
// guards the ticket counter, the 4 bytes at kPlatTicketOffset (little-
// endian), which a waiter reads and counts on; and the waiter holding
// ticket t holds byte kPlatSlotBase + t % kPlatSlots from then until it
// lets go of the lock, so that its successor waits until it is gone.
inline constexpr uint32_t kPlatDoorByte = 1;
inline constexpr uint32_t kPlatTicketOffset = 8;
inline constexpr uint32_t kPlatSlotBase = 64;
inline constexpr uint32_t kPlatSlots = 64;
// How long a waiter waits for the one before it before it polls byte 0 as
// well: more waiters than slots could otherwise wait on each other in a
// ring (a later ticket holding the slot an earlier one waits on).
inline constexpr int64_t kPlatQueuePatienceMilliseconds = 1000;

// The writer lock of a book is one or two lock files (PlatLockBook, in
// lock_files.cpp); each platform takes, checks and lets go of one.
struct PlatHeldFile;
struct PlatLockWait {
  int64_t startMilliseconds;  // on the platform's monotonic clock
  unsigned bound;             // milliseconds
  unsigned seed;              // varies the pauses between polls
};
size_t PlatHeldFileSize();
PlatLockWait PlatBeginLockWait(unsigned bound);
PlatLockResult PlatLockFile(PlatHeldFile *held, const char *path, PlatLockWait *wait,
                            PlatFailure *why);
// Whether the file at the held file's path is still the one locked.
bool PlatStillAtPath(const PlatHeldFile *held);
void PlatReleaseFile(PlatHeldFile *held);
// Adds one to the save counter of a held lock file.
void PlatBumpSaveCounter(PlatHeldFile *held);
