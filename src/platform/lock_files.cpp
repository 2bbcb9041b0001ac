// The writer lock of a book, on either build: the lock file beside a link
// through which the book is reached (when there is one) and then the one
// beside the book file, each taken, checked and let go of by the platform
// file (PlatLockFile).
#include "platform/platform.h"
#include "platform/shared.h"

namespace {

// What a PlatLock points to: the lock files held, in the order taken, in
// the same working buffer.
struct LockRecord {
  int count;
  PlatHeldFile *files[2];
};

constexpr size_t kAlign = 16;

size_t RecordSize() { return (sizeof(LockRecord) + kAlign - 1) / kAlign * kAlign; }

size_t HeldSize() { return (PlatHeldFileSize() + kAlign - 1) / kAlign * kAlign; }

void LetGo(LockRecord *record) {
  for (int i = record->count - 1; i >= 0; --i) PlatReleaseFile(record->files[i]);
  PlatWorkFree(record);
}

}  // namespace

PlatLockResult PlatLockBook(const char *path, unsigned waitMilliseconds, PlatLock *lock,
                            PlatFailure *why, const char *linkPath) {
  *lock = -1;
  if (why != nullptr) *why = {};
  auto *block = static_cast<uint8_t *>(PlatWorkAlloc(RecordSize() + 2 * HeldSize()));
  if (block == nullptr) {
    PlatNoteNoMemory(why);
    return kPlatLockFailed;
  }
  auto *record = reinterpret_cast<LockRecord *>(block);
  record->files[0] = reinterpret_cast<PlatHeldFile *>(block + RecordSize());
  record->files[1] = reinterpret_cast<PlatHeldFile *>(block + RecordSize() + HeldSize());
  PlatLockWait wait = PlatBeginLockWait(waitMilliseconds);
  const char *paths[2] = {linkPath, path};
  for (const char *each : paths) {
    if (each == nullptr) continue;
    PlatLockResult result = PlatLockFile(record->files[record->count], each, &wait, why);
    if (result != kPlatLocked) {
      if (why != nullptr && each == linkPath) why->onLinkLock = 1;
      LetGo(record);
      return result;
    }
    ++record->count;
  }
  *lock = reinterpret_cast<PlatLock>(record);
  return kPlatLocked;
}

bool PlatLockIsCurrent(PlatLock lock, PlatFailure *why) {
  if (lock == -1) return true;
  const LockRecord *record = reinterpret_cast<const LockRecord *>(lock);
  for (int i = 0; i < record->count; ++i) {
    if (!PlatStillAtPath(record->files[i])) {
      if (why != nullptr) {
        *why = {};
        why->step = kPlatStepLock;
        why->finding = kPlatFindingLockLost;
      }
      return false;
    }
  }
  return true;
}

void PlatUnlockBook(PlatLock lock) {
  if (lock != -1) LetGo(reinterpret_cast<LockRecord *>(lock));
}

void PlatCountSave(PlatLock lock) {
  if (lock == -1) return;
  const LockRecord *record = reinterpret_cast<const LockRecord *>(lock);
  if (record->count > 0) PlatBumpSaveCounter(record->files[record->count - 1]);
}

uint32_t PlatSavesCounted(const PlatSaveWatch &watch) {
  if (watch.view == nullptr) return 0;
  const auto *counter = reinterpret_cast<const uint32_t *>(
      static_cast<const uint8_t *>(watch.view) + kPlatSaveCounterOffset);
  return __atomic_load_n(counter, __ATOMIC_ACQUIRE);
}
