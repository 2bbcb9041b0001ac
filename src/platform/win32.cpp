// Win32 implementation of the platform interface.  Registry and pool records
// are movable local blocks reached through their handles; memory-service
// blocks are movable global blocks kept locked for life, so they stay at one
// address (behind a header that chains them) and are found again from it
// with GlobalHandle.  Every system call
// of the library goes through g_systemCalls (system_calls.h).
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "platform/collation.h"
#include "platform/platform.h"
#include "platform/shared.h"
#include "platform/system_calls.h"

PlatSystemCalls g_systemCalls = {
    .LocalAlloc = LocalAlloc,
    .LocalLock = LocalLock,
    .LocalUnlock = LocalUnlock,
    .LocalFree = LocalFree,
    .GlobalAlloc = GlobalAlloc,
    .GlobalLock = GlobalLock,
    .GlobalHandle = GlobalHandle,
    .GlobalUnlock = GlobalUnlock,
    .GlobalFree = GlobalFree,
    .CreateFileA = CreateFileA,
    .ReadFile = ReadFile,
    .WriteFile = WriteFile,
    .FlushFileBuffers = FlushFileBuffers,
    .CloseHandle = CloseHandle,
    .GetFileSizeEx = GetFileSizeEx,
    .GetFileType = GetFileType,
    .GetFileAttributesA = GetFileAttributesA,
    .MoveFileExA = MoveFileExA,
    .DeleteFileA = DeleteFileA,
    .GetFileInformationByHandle = GetFileInformationByHandle,
    .LockFileEx = LockFileEx,
    .UnlockFileEx = UnlockFileEx,
    ._fullpath = _fullpath,
    .FindFirstFileA = FindFirstFileA,
    .FindNextFileA = FindNextFileA,
    .FindClose = FindClose,
    .GetFinalPathNameByHandleA = GetFinalPathNameByHandleA,
    .compareNoCase = CollateNoCase,
};

namespace {

SRWLOCK g_apiLock = SRWLOCK_INIT;

bool IsSeparator(char c) { return c == '\\' || c == '/'; }

// The movable handles the library holds, so that an unload by FreeLibrary
// can give back what the caller left open: the process has only 65 536 of
// them, and a program that loads and unloads the DLL would otherwise run
// out.  Memory-service blocks, tens of thousands for a full book, are
// chained through a header of their own in front of the address handed out,
// which costs no lookup; registry records, a few per book and view, are
// kept in an open-addressed set of handle values in memory of the process
// heap (which takes no movable handle).  One lock guards both, as every
// other lock of the library may be held around them.
struct BlockLinks {
  BlockLinks *previous;
  BlockLinks *next;
};
// The header keeps the block at the alignment GlobalLock gives (8 bytes,
// 16 on 64-bit Windows).
constexpr size_t kBlockHeader = (sizeof(BlockLinks) + 7) / 8 * 8;

struct HandleSet {
  uintptr_t *slots;
  size_t capacity;  // a power of two, or 0
  size_t count;
};

SRWLOCK g_heldLock = SRWLOCK_INIT;
HandleSet g_heldRecords;
BlockLinks *g_heldBlocks;

void ChainBlock(BlockLinks *links) {
  AcquireSRWLockExclusive(&g_heldLock);
  links->previous = nullptr;
  links->next = g_heldBlocks;
  if (g_heldBlocks != nullptr) g_heldBlocks->previous = links;
  g_heldBlocks = links;
  ReleaseSRWLockExclusive(&g_heldLock);
}

void UnchainBlock(BlockLinks *links) {
  AcquireSRWLockExclusive(&g_heldLock);
  if (links->previous != nullptr) {
    links->previous->next = links->next;
  } else {
    g_heldBlocks = links->next;
  }
  if (links->next != nullptr) links->next->previous = links->previous;
  ReleaseSRWLockExclusive(&g_heldLock);
}

size_t SlotOf(const HandleSet &set, uintptr_t handle) {
  return static_cast<size_t>((static_cast<uint64_t>(handle) * 0x9E3779B97F4A7C15u) >> 32) &
         (set.capacity - 1);
}

void PutInSlot(HandleSet *set, uintptr_t handle) {
  size_t slot = SlotOf(*set, handle);
  while (set->slots[slot] != 0) slot = (slot + 1) & (set->capacity - 1);
  set->slots[slot] = handle;
  ++set->count;
}

// Kept at most half full; false when it cannot grow.
bool Hold(HandleSet *set, uintptr_t handle) {
  AcquireSRWLockExclusive(&g_heldLock);
  bool room = (set->count + 1) * 2 <= set->capacity;
  if (!room) {
    size_t capacity = set->capacity == 0 ? 1024 : set->capacity * 2;
    auto *slots = static_cast<uintptr_t *>(
        HeapAlloc(GetProcessHeap(), HEAP_ZERO_MEMORY, capacity * sizeof(uintptr_t)));
    if (slots != nullptr) {
      HandleSet grown = {slots, capacity, 0};
      for (size_t i = 0; i < set->capacity; ++i) {
        if (set->slots[i] != 0) PutInSlot(&grown, set->slots[i]);
      }
      if (set->slots != nullptr) HeapFree(GetProcessHeap(), 0, set->slots);
      *set = grown;
      room = true;
    }
  }
  if (room) PutInSlot(set, handle);
  ReleaseSRWLockExclusive(&g_heldLock);
  return room;
}

// Takes the handle out, moving back the ones after it that its slot had
// pushed on, so that every lookup still ends at an empty slot.
void Drop(HandleSet *set, uintptr_t handle) {
  AcquireSRWLockExclusive(&g_heldLock);
  size_t mask = set->capacity - 1;
  size_t slot = set->capacity == 0 ? 0 : SlotOf(*set, handle);
  while (set->capacity != 0 && set->slots[slot] != 0 && set->slots[slot] != handle) {
    slot = (slot + 1) & mask;
  }
  if (set->capacity != 0 && set->slots[slot] == handle) {
    set->slots[slot] = 0;
    --set->count;
    for (size_t next = (slot + 1) & mask; set->slots[next] != 0; next = (next + 1) & mask) {
      size_t home = SlotOf(*set, set->slots[next]);
      // Moves back when its home is not in (slot, next], cyclically.
      if (((next - home) & mask) >= ((next - slot) & mask)) {
        set->slots[slot] = set->slots[next];
        set->slots[next] = 0;
        slot = next;
      }
    }
  }
  ReleaseSRWLockExclusive(&g_heldLock);
}

// Every record and block still held is freed, and the sets with them.  The
// library's own lists point into them, but they go with the DLL's image: a
// new load starts from empty lists.
void ReleaseEverythingHeld() {
  const PlatSystemCalls &sys = g_systemCalls;
  for (size_t i = 0; i < g_heldRecords.capacity; ++i) {
    HLOCAL record = reinterpret_cast<HLOCAL>(g_heldRecords.slots[i]);
    if (record == nullptr) continue;
    // The pool record stays locked for life; a record is freed unlocked.
    for (int locks = 0; locks < 256 && sys.LocalUnlock(record); ++locks) {
    }
    sys.LocalFree(record);
  }
  for (BlockLinks *links = g_heldBlocks; links != nullptr;) {
    BlockLinks *next = links->next;
    HGLOBAL block = sys.GlobalHandle(links);
    if (block != nullptr) {
      sys.GlobalUnlock(block);
      sys.GlobalFree(block);
    }
    links = next;
  }
  g_heldBlocks = nullptr;
  if (g_heldRecords.slots != nullptr) HeapFree(GetProcessHeap(), 0, g_heldRecords.slots);
  g_heldRecords = {};
}

}  // namespace

// Unloaded by FreeLibrary (a null `reserved`), the DLL frees what callers
// left open.  At the end of the process nothing is touched: other threads
// are gone, perhaps in the middle of a call, and the system takes it all.
BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_DETACH && reserved == nullptr) ReleaseEverythingHeld();
  return AbmStartup(module, reason, reserved) ? TRUE : FALSE;
}

PlatHandle PlatRecordAlloc(size_t size) {
  if (size == 0) return 0;
  HLOCAL record = g_systemCalls.LocalAlloc(LMEM_MOVEABLE | LMEM_ZEROINIT, size);
  if (record != nullptr && !Hold(&g_heldRecords, reinterpret_cast<uintptr_t>(record))) {
    g_systemCalls.LocalFree(record);
    record = nullptr;
  }
  return reinterpret_cast<PlatHandle>(record);
}

void *PlatRecordLock(PlatHandle handle) {
  return g_systemCalls.LocalLock(reinterpret_cast<HLOCAL>(handle));
}

void PlatRecordUnlock(PlatHandle handle) {
  g_systemCalls.LocalUnlock(reinterpret_cast<HLOCAL>(handle));
}

void PlatRecordFree(PlatHandle handle) {
  if (handle == 0) return;
  if (g_systemCalls.LocalFree(reinterpret_cast<HLOCAL>(handle)) == nullptr) {
    Drop(&g_heldRecords, handle);
  }
}

void *PlatBlockAlloc(size_t size) {
  if (size == 0 || size > 65535) return nullptr;
  HGLOBAL handle = g_systemCalls.GlobalAlloc(GMEM_MOVEABLE, kBlockHeader + size);
  if (handle == nullptr) return nullptr;
  auto *links = static_cast<BlockLinks *>(g_systemCalls.GlobalLock(handle));
  if (links == nullptr) {
    g_systemCalls.GlobalFree(handle);
    return nullptr;
  }
  ChainBlock(links);
  return reinterpret_cast<uint8_t *>(links) + kBlockHeader;
}

// A block whose handle cannot be found stays chained, for the unload.
void PlatBlockFree(void *address) {
  if (address == nullptr) return;
  auto *links = reinterpret_cast<BlockLinks *>(static_cast<uint8_t *>(address) - kBlockHeader);
  HGLOBAL handle = g_systemCalls.GlobalHandle(links);
  if (handle == nullptr) return;
  UnchainBlock(links);
  g_systemCalls.GlobalUnlock(handle);
  g_systemCalls.GlobalFree(handle);
}

// Working buffers are 16-byte aligned, as on the other build; LocalAlloc
// gives 8, so the block is taken larger and its start kept just before the
// address handed out.
constexpr size_t kWorkAlign = 16;

// Each block is a global allocation of its own; none are kept.
size_t PlatBlockReserveBytes() { return 0; }

void PlatReleaseBlockReserve() {}

void *PlatWorkAlloc(size_t size) {
  if (size > SIZE_MAX - kWorkAlign) return nullptr;
  uint8_t *block = static_cast<uint8_t *>(g_systemCalls.LocalAlloc(LPTR, size + kWorkAlign));
  if (block == nullptr) return nullptr;
  uint8_t *aligned = block + (kWorkAlign - reinterpret_cast<uintptr_t>(block) % kWorkAlign);
  memcpy(aligned - sizeof block, &block, sizeof block);
  return aligned;
}

void PlatWorkFree(void *address) {
  if (address == nullptr) return;
  uint8_t *block;
  memcpy(&block, static_cast<uint8_t *>(address) - sizeof block, sizeof block);
  g_systemCalls.LocalFree(block);
}

uintptr_t PlatProcessIdentity() { return reinterpret_cast<uintptr_t>(GetCurrentProcess()); }

void PlatGlobalLock() { AcquireSRWLockExclusive(&g_apiLock); }

void PlatGlobalUnlock() { ReleaseSRWLockExclusive(&g_apiLock); }

// _fullpath makes the name absolute and resolves "." and ".." without
// looking at the disk; it refuses a result that does not fit its buffer.
size_t PlatCanonicalDirectory(const char *directory, char *out, size_t capacity) {
  if (directory == nullptr || capacity < 2) return 0;
  char full[_MAX_PATH];
  if (g_systemCalls._fullpath(full, directory, sizeof full) == nullptr) return 0;
  size_t length = strlen(full);
  while (length > 0 && IsSeparator(full[length - 1])) --length;
  if (length == 0 || length + 2 > capacity) return 0;
  full[length] = 0;
  _strupr(full);
  memcpy(out, full, length);
  out[length++] = '\\';
  out[length] = 0;
  return length;
}

// lstrcmpA orders by the locale but can call distinct strings equal; ties
// are broken by the bytes so that two directories never share a book.
int PlatCompareExact(const char *a, const char *b) {
  int order = lstrcmpA(a, b);
  if (order == 0) order = strcmp(a, b);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

namespace {

// Readers let writers replace the file while they read it: a save renames
// over the book, and a reader then keeps the old file's bytes.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool IsMissing(DWORD error) {
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// This machine's clock, read before a stamp is taken.  The system time
// moves once a tick, as file times do, and never runs ahead of them.
void TakeClock(PlatFileStamp *stamp) {
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t ticks = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  stamp->takenSeconds = static_cast<int64_t>(ticks / 10000000u);
  stamp->takenNanoseconds = static_cast<int64_t>(ticks % 10000000u) * 100;
}

// Notes why a call failed, where the caller asked to know.
void Note(PlatFailure *why, PlatStep step, DWORD error, PlatFinding finding = kPlatFindingSystem,
          bool onTemporary = false) {
  if (why == nullptr) return;
  *why = {};
  why->step = step;
  why->finding = finding;
  why->onTemporary = static_cast<uint8_t>(onTemporary ? 1 : 0);
  why->error = static_cast<uint32_t>(error);
}

// Passes `ok` on; the first failure noted in *cause is the one reported.
bool Noted(bool ok, PlatFailure *cause, PlatStep step, bool onTemporary) {
  if (!ok && cause->step == kPlatStepNone) {
    Note(cause, step, GetLastError(), kPlatFindingSystem, onTemporary);
  }
  return ok;
}

// An open refused with `error`: a directory in the file's place is refused
// as access denied (or, for a new file, as one that exists), which the
// attributes tell apart.
void NoteOpenRefused(PlatFailure *why, const char *path, DWORD error, bool onTemporary = false) {
  bool mayBeDirectory =
      error == ERROR_ACCESS_DENIED || error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
  DWORD attributes =
      mayBeDirectory ? g_systemCalls.GetFileAttributesA(path) : INVALID_FILE_ATTRIBUTES;
  bool directory =
      attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  Note(why, kPlatStepOpen, error, directory ? kPlatFindingNotRegular : kPlatFindingSystem,
       onTemporary);
}

// The status change time is not in this record; the write time stands in
// for it, and a replaced file shows in its file index instead.
bool StampOf(HANDLE file, PlatFileStamp *stamp) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!g_systemCalls.GetFileInformationByHandle(file, &info)) return false;
  uint64_t ticks = (static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime;
  stamp->device = info.dwVolumeSerialNumber;
  stamp->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  stamp->modifiedSeconds = static_cast<int64_t>(ticks / 10000000u);
  stamp->modifiedNanoseconds = static_cast<int64_t>(ticks % 10000000u) * 100;
  stamp->changedSeconds = stamp->modifiedSeconds;
  stamp->changedNanoseconds = stamp->modifiedNanoseconds;
  stamp->known = 1;
  return true;
}

// The shown resolution of a time's nanoseconds (multiples of 100 here): the
// largest power of ten they are a multiple of; none at all reads as the 2 s
// of FAT, since whole seconds cannot tell 1 s from 2 s.
int64_t ShownResolution(int64_t nanoseconds) {
  if (nanoseconds == 0) return 2000000000;
  int64_t unit = 100;
  while (unit < 1000000000 && nanoseconds % (unit * 10) == 0) unit *= 10;
  return unit;
}

}  // namespace

// File times are taken from the system time, which moves by the clock's
// increment (15.6 ms unless a program asked for a finer one).
int64_t PlatStampGranularity(const PlatFileStamp &stamp) {
  DWORD adjustment = 0, increment = 0;
  BOOL disabled = FALSE;
  int64_t granularity = 16000000;
  if (GetSystemTimeAdjustment(&adjustment, &increment, &disabled) && increment != 0) {
    granularity = static_cast<int64_t>(increment) * 100;
  }
  int64_t shown = ShownResolution(stamp.modifiedNanoseconds);
  return shown > granularity ? shown : granularity;
}

PlatReadResult PlatStatFile(const char *path, PlatFileStamp *stamp) {
  *stamp = {};
  TakeClock(stamp);
  const PlatSystemCalls &sys = g_systemCalls;
  HANDLE file = sys.CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return IsMissing(GetLastError()) ? kPlatReadMissing : kPlatReadFailed;
  }
  bool ok = sys.GetFileType(file) == FILE_TYPE_DISK && StampOf(file, stamp);
  sys.CloseHandle(file);
  if (!ok) *stamp = {};
  return ok ? kPlatReadOk : kPlatReadFailed;
}

// Directories are matched by their canonical string here.
bool PlatDirectoryIdentity(const char *, PlatDirectoryId *) { return false; }

// Links to book files are not followed here: MoveFileExA replaces a link
// itself, and links need rights most users lack.
PlatLinkResult PlatLinkedDirectory(const char *, char *, size_t, PlatFailure *) {
  return kPlatNotLinked;
}

PlatReadResult PlatOpenRead(const char *path, size_t limit, PlatReadHandle *handle, size_t *size,
                            PlatFileStamp *stamp, PlatFailure *why) {
  *handle = -1;
  *size = 0;
  PlatFileStamp taken = {};
  TakeClock(&taken);
  if (stamp != nullptr) *stamp = {};
  if (why != nullptr) *why = {};
  const PlatSystemCalls &sys = g_systemCalls;
  HANDLE file = sys.CreateFileA(path, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    DWORD error = GetLastError();
    if (IsMissing(error)) return kPlatReadMissing;
    NoteOpenRefused(why, path, error);
    return kPlatReadFailed;
  }
  LARGE_INTEGER length;
  bool sized = sys.GetFileSizeEx(file, &length) && length.QuadPart >= 0;
  if (!sized) Note(why, kPlatStepLookUp, GetLastError());
  DWORD type = sized ? sys.GetFileType(file) : FILE_TYPE_UNKNOWN;
  if (sized && type != FILE_TYPE_DISK) {
    // An unknown type with an error is a lookup that failed.
    DWORD error = type == FILE_TYPE_UNKNOWN ? GetLastError() : NO_ERROR;
    Note(why, kPlatStepLookUp, error,
         error != NO_ERROR ? kPlatFindingSystem : kPlatFindingNotRegular);
  }
  if (!sized || type != FILE_TYPE_DISK) {
    sys.CloseHandle(file);
    return kPlatReadFailed;
  }
  if (stamp != nullptr) *stamp = StampOf(file, &taken) ? taken : PlatFileStamp{};
  *size = limit;
  if (static_cast<unsigned long long>(length.QuadPart) < limit) {
    *size = static_cast<size_t>(length.QuadPart);
  }
  *handle = reinterpret_cast<PlatReadHandle>(file);
  return kPlatReadOk;
}

bool PlatReadParts(PlatReadHandle handle, const PlatRoom *parts, size_t count, size_t *got,
                   PlatFailure *why) {
  HANDLE file = reinterpret_cast<HANDLE>(handle);
  *got = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t filled = 0;
    while (filled < parts[i].size) {
      DWORD came = 0;
      if (!g_systemCalls.ReadFile(file, parts[i].data + filled,
                                  static_cast<DWORD>(parts[i].size - filled), &came, nullptr)) {
        Note(why, kPlatStepRead, GetLastError());
        return false;
      }
      if (came == 0) return true;  // the file shrank since its size was taken
      filled += came;
      *got += came;
    }
  }
  return true;
}

// Everything wanted has been read: a failing close loses nothing.
void PlatCloseRead(PlatReadHandle handle) {
  if (handle != -1) g_systemCalls.CloseHandle(reinterpret_cast<HANDLE>(handle));
}

void PlatNoteNoMemory(PlatFailure *why) {
  Note(why, kPlatStepAllocate, ERROR_NOT_ENOUGH_MEMORY, kPlatFindingNoMemory);
}

namespace {

// A write that moves nothing without an error is reported as a write fault.
bool WriteAll(HANDLE file, const uint8_t *data, size_t size, PlatFailure *cause) {
  size_t done = 0;
  while (done < size) {
    DWORD put = 0;
    if (!g_systemCalls.WriteFile(file, data + done, static_cast<DWORD>(size - done), &put,
                                 nullptr)) {
      Note(cause, kPlatStepWrite, GetLastError(), kPlatFindingSystem, true);
      return false;
    }
    if (put == 0) {
      Note(cause, kPlatStepWrite, ERROR_WRITE_FAULT, kPlatFindingSystem, true);
      return false;
    }
    done += put;
  }
  return true;
}

// A scanner, an indexer or a reader of another program may hold the book
// open for a moment, which refuses the move; it is retried for a while.
bool MoveOverBook(const char *temp, const char *path) {
  ULONGLONG start = GetTickCount64();
  for (;;) {
    if (g_systemCalls.MoveFileExA(temp, path, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) !=
        0) {
      return true;
    }
    DWORD error = GetLastError();
    if (error != ERROR_SHARING_VIOLATION && error != ERROR_ACCESS_DENIED) return false;
    if (GetTickCount64() - start >= kPlatBusyWaitMilliseconds) return false;
    Sleep(1);
  }
}

}  // namespace

// Windows keeps no witness: a handle held on the book would stand in the
// way of the next program's replace of it.
bool PlatWitnessVouches(const PlatFileWitness &, const PlatFileStamp &) { return false; }

bool PlatWitnessStamp(const PlatFileWitness &, PlatFileStamp *) { return false; }

void PlatForgetWitness(PlatFileWitness *witness) { *witness = {}; }

namespace {

// Notes a failure on the temporary file `name` (no directory).
void NoteOnTemporary(PlatFailure *cause, PlatStep step, DWORD error, PlatFinding finding,
                     const char *name) {
  if (cause->step != kPlatStepNone) return;
  Note(cause, step, error, finding, true);
  PlatKeepName(cause, name);
}

// Removes what crashed saves left beside the book (see the POSIX build):
// every name of the temporary files' pattern; one that is a directory
// fails the save, naming it.  A file another program still holds open
// stays.
bool RemoveLeftovers(const char *directory, size_t length, PlatFailure *cause) {
  const PlatSystemCalls &sys = g_systemCalls;
  char pattern[MAX_PATH + 16];
  if (length + 16 > sizeof pattern) return true;
  memcpy(pattern, directory, length);
  memcpy(pattern + length, "ADDRBOOK*.TMP", sizeof "ADDRBOOK*.TMP");
  WIN32_FIND_DATAA found;
  HANDLE search = sys.FindFirstFileA(pattern, &found);
  if (search == INVALID_HANDLE_VALUE) return true;
  bool ok = true;
  do {
    if (!PlatIsTemporaryName(found.cFileName)) continue;
    if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      NoteOnTemporary(cause, kPlatStepOpen, ERROR_FILE_EXISTS, kPlatFindingNotRegular,
                      found.cFileName);
      ok = false;
      break;
    }
    char path[MAX_PATH + 16];
    size_t nameLength = strlen(found.cFileName);
    if (length + nameLength + 1 > sizeof path) continue;
    memcpy(path, directory, length);
    memcpy(path + length, found.cFileName, nameLength + 1);
    sys.DeleteFileA(path);
  } while (sys.FindNextFileA(search, &found));
  sys.FindClose(search);
  return ok;
}

uint64_t NextTemporaryTag() {
  static uint64_t count = 0;
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  uint64_t clock = (static_cast<uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  LARGE_INTEGER ticks;
  QueryPerformanceCounter(&ticks);
  return PlatMixTag(clock ^ (static_cast<uint64_t>(GetCurrentProcessId()) << 40) ^
                    PlatMixTag(static_cast<uint64_t>(ticks.QuadPart) + ++count));
}

// The temporary file of a name of its own beside the book (`temp` holds the
// directory, `length` bytes, and receives the name), created exclusively.
HANDLE CreateTemporary(char *temp, size_t length, DWORD attributes, PlatFailure *cause) {
  HANDLE file = INVALID_HANDLE_VALUE;
  DWORD error = NO_ERROR;
  for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
    PlatTemporaryName(NextTemporaryTag(), temp + length);
    file =
        g_systemCalls.CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_NEW, attributes, nullptr);
    error = file == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    NoteOnTemporary(cause, kPlatStepOpen, error, kPlatFindingSystem, temp + length);
  }
  return file;
}

// The volume and file index of an open file.
bool IdentityOf(HANDLE file, uint64_t *volume, uint64_t *index) {
  BY_HANDLE_FILE_INFORMATION info;
  if (!g_systemCalls.GetFileInformationByHandle(file, &info)) return false;
  *volume = info.dwVolumeSerialNumber;
  *index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  return true;
}

// The identity of the file at `path` now, not through a link.
bool IdentityAt(const char *path, uint64_t *volume, uint64_t *index) {
  HANDLE file = g_systemCalls.CreateFileA(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = IdentityOf(file, volume, index);
  g_systemCalls.CloseHandle(file);
  return ok;
}

// Just before the rename: the lock still the book's, and the book the file
// the caller read under it (none, when it found none).
bool StillAsLocked(PlatLock lock, const char *path, const PlatFileStamp *replacing,
                   PlatFailure *cause) {
  if (lock == -1) return true;
  if (!PlatLockIsCurrent(lock, cause)) return false;
  PlatFileStamp now;
  PlatReadResult looked = PlatStatFile(path, &now);
  bool same = replacing == nullptr ? looked == kPlatReadMissing
              : replacing->known == 0
                  ? true
                  : looked == kPlatReadOk && now.device == replacing->device &&
                        now.inode == replacing->inode && now.size == replacing->size &&
                        now.modifiedSeconds == replacing->modifiedSeconds &&
                        now.modifiedNanoseconds == replacing->modifiedNanoseconds;
  if (!same) Note(cause, kPlatStepRename, 0, kPlatFindingReplacedMeanwhile);
  return same;
}

}  // namespace

namespace {

// The marks the new file keeps of the old one: hidden, system, archive, not
// indexed.  Marks that cannot be looked up cannot be kept, and the save
// fails rather than write the book without them.
bool KeptMarks(const char *path, DWORD *attributes, PlatFailure *cause) {
  *attributes = FILE_ATTRIBUTE_NORMAL;
  DWORD existing = g_systemCalls.GetFileAttributesA(path);
  if (existing == INVALID_FILE_ATTRIBUTES) {
    DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND) return true;
    Note(cause, kPlatStepLookUp, error);
    return false;
  }
  if ((existing & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    DWORD kept = existing & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                             FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED);
    if (kept != 0) *attributes = kept;
  }
  return true;
}

// Writes the parts to the new file, flushes and closes it.
bool FillTemporary(HANDLE file, const char *name, const PlatBytes *parts, size_t count,
                   PlatFailure *cause) {
  PlatFailure written = {};
  bool ok = true;
  for (size_t i = 0; ok && i < count; ++i) {
    ok = WriteAll(file, parts[i].data, parts[i].size, &written);
  }
  if (!ok) NoteOnTemporary(cause, written.step, written.error, written.finding, name);
  if (ok && g_systemCalls.FlushFileBuffers(file) == 0) {
    NoteOnTemporary(cause, kPlatStepFlush, GetLastError(), kPlatFindingSystem, name);
    ok = false;
  }
  if (g_systemCalls.CloseHandle(file) == 0) {
    NoteOnTemporary(cause, kPlatStepClose, GetLastError(), kPlatFindingSystem, name);
    ok = false;
  }
  return ok;
}

}  // namespace

int PlatReplaceFile(const char *path, const PlatBytes *parts, size_t count, PlatFailure *why,
                    const PlatFileStamp *replacing, PlatFileWitness *witness, PlatLock lock) {
  if (why != nullptr) *why = {};
  if (witness != nullptr) *witness = {};
  const char *cut = nullptr;
  for (const char *c = path; *c != 0; ++c) {
    if (IsSeparator(*c) || *c == ':') cut = c;
  }
  size_t directoryLength = cut == nullptr ? 0 : static_cast<size_t>(cut - path) + 1;
  char *temp = static_cast<char *>(PlatWorkAlloc(directoryLength + kPlatTempNameSize + 1));
  if (temp == nullptr) {
    Note(why, kPlatStepAllocate, ERROR_NOT_ENOUGH_MEMORY, kPlatFindingNoMemory);
    return 1;
  }
  memcpy(temp, path, directoryLength);
  int result = 1;
  HANDLE file = INVALID_HANDLE_VALUE;
  PlatFailure cause = {};
  DWORD attributes = FILE_ATTRIBUTE_NORMAL;
  if (KeptMarks(path, &attributes, &cause) && RemoveLeftovers(path, directoryLength, &cause)) {
    file = CreateTemporary(temp, directoryLength, attributes, &cause);
  }
  if (file != INVALID_HANDLE_VALUE) {
    bool ok = FillTemporary(file, temp + directoryLength, parts, count, &cause);
    if (ok) ok = StillAsLocked(lock, path, replacing, &cause);
    if (ok) ok = Noted(MoveOverBook(temp, path), &cause, kPlatStepRename, false);
    if (ok) {
      result = 0;
    } else {
      g_systemCalls.DeleteFileA(temp);
    }
  }
  PlatWorkFree(temp);
  if (result != 0 && why != nullptr) *why = cause;
  return result;
}

// One lock file held (see the POSIX build): the handle, what of it is
// held, and the identity and path of the file locked.
struct PlatHeldFile {
  HANDLE file;
  bool range;
  bool slotted;
  DWORD slot;
  uint64_t volume;
  uint64_t index;
  char path[MAX_PATH + 16];
};

namespace {

enum LockAttempt { kAttemptLocked, kAttemptBusy, kAttemptFailed };

bool LockByte(HANDLE file, DWORD offset, bool exclusive) {
  OVERLAPPED at = {};
  at.Offset = offset;
  DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  return g_systemCalls.LockFileEx(file, flags, 0, 1, 0, &at) != 0;
}

void UnlockByte(HANDLE file, DWORD offset) {
  OVERLAPPED at = {};
  at.Offset = offset;
  g_systemCalls.UnlockFileEx(file, 0, 1, 0, &at);
}

bool IsLockBusy(DWORD error) { return error == ERROR_LOCK_VIOLATION || error == ERROR_IO_PENDING; }

bool PastBound(const PlatLockWait &wait) {
  return static_cast<int64_t>(GetTickCount64()) - wait.startMilliseconds >=
         static_cast<int64_t>(wait.bound);
}

void ReleaseFile(PlatHeldFile *held) {
  if (held->file == INVALID_HANDLE_VALUE) return;
  if (held->range) UnlockByte(held->file, 0);
  if (held->slotted) UnlockByte(held->file, held->slot);
  g_systemCalls.CloseHandle(held->file);
  held->file = INVALID_HANDLE_VALUE;
  held->range = held->slotted = false;
}

// The final path of an open file or directory, every link resolved, without
// the "\\?\" the system puts before it; false when it cannot be had.
bool FinalPath(HANDLE file, char *out, DWORD capacity) {
  DWORD length = g_systemCalls.GetFinalPathNameByHandleA(file, out, capacity, 0);
  if (length == 0 || length >= capacity) return false;
  if (strncmp(out, "\\\\?\\", 4) == 0) memmove(out, out + 4, length - 3);
  return true;
}

bool SameNameNoCase(const char *a, const char *b) {
  for (; *a != 0 && *b != 0; ++a, ++b) {
    char x = *a >= 'a' && *a <= 'z' ? static_cast<char>(*a - 32) : *a;
    char y = *b >= 'a' && *b <= 'z' ? static_cast<char>(*b - 32) : *b;
    if (x != y) return false;
  }
  return *a == *b;
}

// Whether the open lock file is the file of its own name in its directory,
// not one a symbolic link under that name leads to.  Under Wine a Linux
// link shows no mark of its own, and the final path, which resolves it,
// is the only tell.  When the paths cannot be had, the file passes.
bool IsItsOwnName(HANDLE file, const char *path) {
  const PlatSystemCalls &sys = g_systemCalls;
  const char *cut = nullptr;
  for (const char *c = path; *c != 0; ++c) {
    if (IsSeparator(*c) || *c == ':') cut = c;
  }
  if (cut == nullptr) return true;
  char directory[MAX_PATH + 16];
  size_t length = static_cast<size_t>(cut - path) + 1;
  if (length + 2 > sizeof directory) return true;
  memcpy(directory, path, length);
  directory[length] = 0;
  char finalFile[2 * MAX_PATH + 32], finalDirectory[2 * MAX_PATH + 32];
  if (!FinalPath(file, finalFile, sizeof finalFile)) return true;
  HANDLE folder = sys.CreateFileA(directory, FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (folder == INVALID_HANDLE_VALUE) return true;
  bool known = FinalPath(folder, finalDirectory, sizeof finalDirectory);
  sys.CloseHandle(folder);
  if (!known) return true;
  size_t folderLength = strlen(finalDirectory);
  while (folderLength > 0 && IsSeparator(finalDirectory[folderLength - 1])) {
    finalDirectory[--folderLength] = 0;
  }
  if (strlen(finalFile) <= folderLength + 1 || !IsSeparator(finalFile[folderLength])) return false;
  finalFile[folderLength] = 0;
  return SameNameNoCase(finalFile, finalDirectory) &&
         SameNameNoCase(finalFile + folderLength + 1, cut + 1);
}

// Opens the lock file for reading and writing, creating it when missing.
// A link, a directory or anything but a file on a disk in its place is
// refused, as on the POSIX build; so is a file this user may not write.
// Another program that opened it without sharing is waited for.
HANDLE OpenLockFile(const char *path, const PlatLockWait &wait, PlatFailure *why, bool *busy) {
  const PlatSystemCalls &sys = g_systemCalls;
  *busy = false;
  for (int attempt = 0;; ++attempt) {
    DWORD attributes = sys.GetFileAttributesA(path);
    if (attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      Note(why, kPlatStepOpen, NO_ERROR, kPlatFindingNotRegular);
      return INVALID_HANDLE_VALUE;
    }
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    HANDLE file = sys.CreateFileA(path, access, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD error = file == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
    // Made only when no entry of the name is there: an exclusive create
    // refuses a link that leads nowhere, which no lookup shows under Wine,
    // so that nothing is made at its end.
    if (IsMissing(error)) {
      file = sys.CreateFileA(path, access, kShareAll, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                             nullptr);
      error = file == INVALID_HANDLE_VALUE ? GetLastError() : NO_ERROR;
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) {
        if (attempt < 8) continue;  // made meanwhile, or a link to nowhere
        Note(why, kPlatStepOpen, NO_ERROR, kPlatFindingNotRegular);
        return INVALID_HANDLE_VALUE;
      }
    }
    if (file != INVALID_HANDLE_VALUE) {
      BY_HANDLE_FILE_INFORMATION info;
      bool disk =
          sys.GetFileType(file) == FILE_TYPE_DISK && sys.GetFileInformationByHandle(file, &info) &&
          (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ==
              0 &&
          IsItsOwnName(file, path);
      if (disk) return file;
      sys.CloseHandle(file);
      Note(why, kPlatStepLookUp, NO_ERROR, kPlatFindingNotRegular);
      return INVALID_HANDLE_VALUE;
    }
    if (error != ERROR_SHARING_VIOLATION) {
      NoteOpenRefused(why, path, error);
      if (why != nullptr && why->finding == kPlatFindingNotRegular) why->error = NO_ERROR;
      return INVALID_HANDLE_VALUE;
    }
    if (PastBound(wait)) {
      *busy = true;
      Note(why, kPlatStepLock, 0, kPlatFindingHeld);
      return INVALID_HANDLE_VALUE;
    }
    Sleep(1);
  }
}

DWORD SlotOf(uint32_t ticket) { return kPlatSlotBase + ticket % kPlatSlots; }

// The waiter's place in the queue, as on the POSIX build.
LockAttempt TakeTicket(PlatHeldFile *held, uint32_t *ticket, const PlatLockWait &wait) {
  HANDLE file = held->file;
  while (!LockByte(file, kPlatDoorByte, true)) {
    if (!IsLockBusy(GetLastError())) return kAttemptFailed;
    if (PastBound(wait)) return kAttemptBusy;
    Sleep(1);
  }
  uint8_t bytes[4] = {};
  OVERLAPPED at = {};
  at.Offset = kPlatTicketOffset;
  DWORD came = 0;
  if (!g_systemCalls.ReadFile(file, bytes, sizeof bytes, &came, &at)) came = 0;
  if (came < sizeof bytes) memset(bytes, 0, sizeof bytes);
  *ticket = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
            static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  DWORD slot = SlotOf(*ticket);
  if (LockByte(file, slot, true)) {
    uint32_t next = *ticket + 1;
    uint8_t out[4] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                      static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 24)};
    OVERLAPPED to = {};
    to.Offset = kPlatTicketOffset;
    DWORD put = 0;
    if (g_systemCalls.WriteFile(file, out, sizeof out, &put, &to) && put == sizeof out) {
      held->slotted = true;
      held->slot = slot;
    } else {
      UnlockByte(file, slot);
    }
  }
  UnlockByte(file, kPlatDoorByte);
  return held->slotted ? kAttemptLocked : kAttemptFailed;
}

// Whether the waiter with the ticket before `ticket` is gone.
bool PredecessorGone(HANDLE file, uint32_t ticket) {
  DWORD slot = SlotOf(ticket - 1);
  if (!LockByte(file, slot, false)) return !IsLockBusy(GetLastError());
  UnlockByte(file, slot);
  return true;
}

// Whether no waiter holds a slot: a shared lock on all of them can be had.
bool NobodyQueued(HANDLE file) {
  OVERLAPPED at = {};
  at.Offset = kPlatSlotBase;
  if (!g_systemCalls.LockFileEx(file, LOCKFILE_FAIL_IMMEDIATELY, 0, kPlatSlots, 0, &at)) {
    return false;
  }
  g_systemCalls.UnlockFileEx(file, 0, kPlatSlots, 0, &at);
  return true;
}

bool StillAt(const PlatHeldFile &held) {
  uint64_t volume = 0, index = 0;
  return IdentityAt(held.path, &volume, &index) && volume == held.volume && index == held.index;
}

}  // namespace

PlatLockResult PlatLockFile(PlatHeldFile *held, const char *path, PlatLockWait *wait,
                            PlatFailure *why) {
  size_t length = strlen(path);
  if (length >= sizeof held->path) {
    Note(why, kPlatStepOpen, ERROR_FILENAME_EXCED_RANGE);
    return kPlatLockFailed;
  }
  for (;;) {
    *held = {INVALID_HANDLE_VALUE, false, false, 0, 0, 0, {}};
    memcpy(held->path, path, length + 1);
    bool busy = false;
    held->file = OpenLockFile(path, *wait, why, &busy);
    if (held->file == INVALID_HANDLE_VALUE) return busy ? kPlatLockBusy : kPlatLockFailed;
    // With nobody queued, byte 0 taken at once needs no ticket, and the lock
    // file is not written (see the POSIX build).
    LockAttempt attempt = kAttemptBusy;
    if (NobodyQueued(held->file) && LockByte(held->file, 0, true)) {
      held->range = true;
      attempt = kAttemptLocked;
    }
    uint32_t ticket = 0;
    if (!held->range) attempt = TakeTicket(held, &ticket, *wait);
    while (attempt == kAttemptLocked && held->slotted && !PredecessorGone(held->file, ticket) &&
           static_cast<int64_t>(GetTickCount64()) - wait->startMilliseconds <
               kPlatQueuePatienceMilliseconds) {
      if (PastBound(*wait)) {
        attempt = kAttemptBusy;
        break;
      }
      Sleep(1);
    }
    DWORD error = NO_ERROR;
    if (attempt != kAttemptBusy && !held->range) {
      for (;;) {
        if (LockByte(held->file, 0, true)) {
          held->range = true;
          attempt = kAttemptLocked;
          break;
        }
        error = GetLastError();
        attempt = IsLockBusy(error) ? kAttemptBusy : kAttemptFailed;
        if (attempt == kAttemptFailed || PastBound(*wait)) break;
        Sleep(1);
      }
    }
    if (attempt != kAttemptLocked) {
      ReleaseFile(held);
      if (attempt == kAttemptBusy) {
        Note(why, kPlatStepLock, 0, kPlatFindingHeld);
        return kPlatLockBusy;
      }
      Note(why, kPlatStepLock, error);
      return kPlatLockFailed;
    }
    if (IdentityOf(held->file, &held->volume, &held->index) && StillAt(*held)) {
      return kPlatLocked;
    }
    ReleaseFile(held);
    if (PastBound(*wait)) {
      Note(why, kPlatStepLock, 0, kPlatFindingHeld);
      return kPlatLockBusy;
    }
  }
}

size_t PlatHeldFileSize() { return sizeof(PlatHeldFile); }

PlatLockWait PlatBeginLockWait(unsigned bound) {
  return {static_cast<int64_t>(GetTickCount64()), bound, 0};
}

bool PlatStillAtPath(const PlatHeldFile *held) { return StillAt(*held); }

void PlatReleaseFile(PlatHeldFile *held) { ReleaseFile(held); }

void PlatBumpSaveCounter(PlatHeldFile *held) {
  uint8_t bytes[4] = {};
  OVERLAPPED at = {};
  at.Offset = kPlatSaveCounterOffset;
  DWORD came = 0;
  if (!g_systemCalls.ReadFile(held->file, bytes, sizeof bytes, &came, &at)) came = 0;
  if (came < sizeof bytes) memset(bytes, 0, sizeof bytes);
  uint32_t next = (static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
                   static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24) +
                  1;
  uint8_t out[4] = {static_cast<uint8_t>(next), static_cast<uint8_t>(next >> 8),
                    static_cast<uint8_t>(next >> 16), static_cast<uint8_t>(next >> 24)};
  OVERLAPPED to = {};
  to.Offset = kPlatSaveCounterOffset;
  DWORD put = 0;
  g_systemCalls.WriteFile(held->file, out, sizeof out, &put, &to);
}

bool PlatWatchSaves(const char *lockPath, PlatSaveWatch *watch) {
  *watch = {};
  const PlatSystemCalls &sys = g_systemCalls;
  HANDLE file = sys.CreateFileA(lockPath, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  PlatFileStamp stamp = {};
  bool counted = sys.GetFileType(file) == FILE_TYPE_DISK && StampOf(file, &stamp) &&
                 stamp.size >= kPlatSaveCounterEnd;
  HANDLE mapping =
      counted ? CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, 0, nullptr) : nullptr;
  sys.CloseHandle(file);
  if (mapping == nullptr) return false;
  const void *view = MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, kPlatSaveCounterEnd);
  if (view == nullptr) {
    CloseHandle(mapping);
    return false;
  }
  watch->view = view;
  watch->mapping = reinterpret_cast<intptr_t>(mapping);
  watch->device = stamp.device;
  watch->inode = stamp.inode;
  return true;
}

void PlatStopWatchingSaves(PlatSaveWatch *watch) {
  if (watch->view != nullptr) {
    UnmapViewOfFile(watch->view);
    CloseHandle(reinterpret_cast<HANDLE>(watch->mapping));
  }
  *watch = {};
}

int64_t PlatMonotonicMilliseconds() { return static_cast<int64_t>(GetTickCount64()); }
