// Memory-service blocks from slabs of equal slots, one size class per 16
// bytes: a loaded book is some 20,000 blocks taken and freed again on every
// call that loads it, which costs far less here than in the heap.  Each slot
// starts with its slab's address, so a block frees without a search; a slab
// that empties goes back to the heap unless it is the last one of its class
// with room.  The callers hold the API lock, so the slabs need none of their
// own.  Blocks too large for a slot, and blocks asked for alone, are heap
// allocations of their own behind a header that gives their size and a null
// slab.
//
// Emptied slabs and large blocks (a book's image) are kept in a bounded
// reserve rather than given back: when a book's last instance closes, its
// whole list goes at once, and the heap may hand those pages back to the
// kernel, so that the next open of the book would fault every page of its
// list in again.  The reserve holds enough for the largest book of persons
// and its image; the next allocations take from it first.
#include "platform/slab.h"

#include <cstdint>
#include <cstring>

#include "platform/system_calls.h"

namespace {

struct Slab {
  Slab *prev;  // in its class's list of slabs with room
  Slab *next;
  void *free;     // freed slots, linked through their first word
  uint32_t used;  // slots handed out
  uint16_t slot;  // slot size
  uint16_t bump;  // offset of the first slot never handed out
  uint16_t end;   // slab size
  bool listed;    // in its class's list
};

constexpr size_t kSlabHeader = (sizeof(Slab) + 15) & ~size_t{15};
constexpr size_t kSlotHeader = 8;  // the slab's address
constexpr size_t kMaxSlot = 272;   // a longest string fits
// A large block: its size, then the null slab address of kSlotHeader.
constexpr size_t kLargeHeader = 16;

constexpr size_t kReserveBytes = size_t{2} << 20;
// Large blocks smaller than this are not worth keeping.
constexpr size_t kLargeKept = 4096;

// Entries and most strings share a few small classes; the larger ones hold
// few blocks (long texts, member arrays), so their slabs are kept small to
// waste little when only a block or two is taken.
size_t SlabBytes(size_t slot) { return slot <= 64 ? 8192 : kSlabHeader + 16 * slot; }
constexpr size_t kClasses = kMaxSlot / 16;
static_assert(sizeof(Slab *) <= kSlotHeader, "slot header holds a pointer");

Slab *g_roomy[kClasses];

// The reserve: emptied slabs of each class, linked through `next`, and large
// blocks, each linked through the first word after its header.
Slab *g_spareSlabs[kClasses];
uint8_t *g_spareBlocks;
size_t g_reserved;

size_t LargeSize(const uint8_t *taken) {
  size_t size;
  memcpy(&size, taken, sizeof size);
  return size;
}

uint8_t **SpareLink(uint8_t *taken) { return reinterpret_cast<uint8_t **>(taken + kLargeHeader); }

// A kept large block of at least `size` bytes and at most twice that, the
// smallest there is; null when there is none.
uint8_t *TakeSpareBlock(size_t size) {
  uint8_t **best = nullptr;
  for (uint8_t **link = &g_spareBlocks; *link != nullptr; link = SpareLink(*link)) {
    size_t have = LargeSize(*link);
    if (have < size || have / 2 > size) continue;
    if (best == nullptr || have < LargeSize(*best)) best = link;
  }
  if (best == nullptr) return nullptr;
  uint8_t *taken = *best;
  *best = *SpareLink(taken);
  g_reserved -= LargeSize(taken) + kLargeHeader;
  return taken;
}

void *LargeBlock(uint8_t *taken, size_t size) {
  memcpy(taken, &size, sizeof size);
  Slab *none = nullptr;
  memcpy(taken + kLargeHeader - kSlotHeader, &none, sizeof none);
  return taken + kLargeHeader;
}

void ListSlab(Slab *slab, Slab **head) {
  slab->prev = nullptr;
  slab->next = *head;
  if (*head != nullptr) (*head)->prev = slab;
  *head = slab;
  slab->listed = true;
}

void UnlistSlab(Slab *slab, Slab **head) {
  if (slab->prev != nullptr) {
    slab->prev->next = slab->next;
  } else {
    *head = slab->next;
  }
  if (slab->next != nullptr) slab->next->prev = slab->prev;
  slab->prev = slab->next = nullptr;
  slab->listed = false;
}

}  // namespace

void *SlabAlloc(size_t size, bool alone) {
  size_t slot = (size + kSlotHeader + 15) & ~size_t{15};
  uint8_t *taken;
  if (slot > kMaxSlot || alone) {
    // A block asked for alone is one call of the heap's, kept or not.
    taken = alone || size < kLargeKept ? nullptr : TakeSpareBlock(size);
    if (taken != nullptr) return taken + kLargeHeader;
    taken = static_cast<uint8_t *>(g_systemCalls.malloc(size + kLargeHeader));
    if (taken == nullptr) return nullptr;
    return LargeBlock(taken, size);
  }
  Slab **head = &g_roomy[slot / 16 - 1];
  Slab *slab = *head;
  if (slab == nullptr) {
    size_t bytes = SlabBytes(slot);
    Slab **spare = &g_spareSlabs[slot / 16 - 1];
    if (*spare != nullptr) {
      slab = *spare;
      *spare = slab->next;
      g_reserved -= bytes;
    } else {
      slab = static_cast<Slab *>(g_systemCalls.malloc(bytes));
    }
    if (slab == nullptr) return nullptr;
    slab->free = nullptr;
    slab->used = 0;
    slab->slot = static_cast<uint16_t>(slot);
    slab->bump = static_cast<uint16_t>(kSlabHeader);
    slab->end = static_cast<uint16_t>(bytes);
    ListSlab(slab, head);
  }
  if (slab->free != nullptr) {
    taken = static_cast<uint8_t *>(slab->free);
    memcpy(&slab->free, taken, sizeof slab->free);
  } else {
    taken = reinterpret_cast<uint8_t *>(slab) + slab->bump;
    slab->bump = static_cast<uint16_t>(slab->bump + slot);
  }
  ++slab->used;
  if (slab->free == nullptr && slab->bump + slot > slab->end) UnlistSlab(slab, head);
  memcpy(taken, &slab, sizeof slab);
  return taken + kSlotHeader;
}

void SlabFree(void *address, bool keep) {
  uint8_t *taken = static_cast<uint8_t *>(address) - kSlotHeader;
  Slab *slab;
  memcpy(&slab, taken, sizeof slab);
  if (slab == nullptr) {
    taken = static_cast<uint8_t *>(address) - kLargeHeader;
    size_t bytes = LargeSize(taken) + kLargeHeader;
    if (keep && LargeSize(taken) >= kLargeKept && g_reserved + bytes <= kReserveBytes) {
      *SpareLink(taken) = g_spareBlocks;
      g_spareBlocks = taken;
      g_reserved += bytes;
      return;
    }
    g_systemCalls.free(taken);
    return;
  }
  Slab **head = &g_roomy[slab->slot / 16 - 1];
  memcpy(taken, &slab->free, sizeof slab->free);
  slab->free = taken;
  --slab->used;
  if (!slab->listed) ListSlab(slab, head);
  if (slab->used == 0 && (slab->prev != nullptr || slab->next != nullptr)) {
    UnlistSlab(slab, head);
    if (keep && g_reserved + slab->end <= kReserveBytes) {
      slab->next = g_spareSlabs[slab->slot / 16 - 1];
      g_spareSlabs[slab->slot / 16 - 1] = slab;
      g_reserved += slab->end;
    } else {
      g_systemCalls.free(slab);
    }
  }
}

size_t SlabReserveBytes() { return g_reserved; }

void SlabReleaseReserve() {
  for (Slab *&spare : g_spareSlabs) {
    while (spare != nullptr) {
      Slab *slab = spare;
      spare = slab->next;
      g_systemCalls.free(slab);
    }
  }
  while (g_spareBlocks != nullptr) {
    uint8_t *taken = g_spareBlocks;
    g_spareBlocks = *SpareLink(taken);
    g_systemCalls.free(taken);
  }
  g_reserved = 0;
}
