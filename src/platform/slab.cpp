// Memory-service blocks from slabs of equal slots, one size class per 16
// bytes: a loaded book is some 20,000 blocks taken and freed again on every
// call that loads it, which costs far less here than in the heap.  Each slot
// starts with its slab's address, so a block frees without a search; a slab
// that empties goes back to the heap unless it is the last one of its class
// with room.  The callers hold the API lock, so the slabs need none of their
// own.  Blocks too large for a slot, and blocks asked for alone, are heap
// allocations of their own behind the same header (a null slab).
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

// Entries and most strings share a few small classes; the larger ones hold
// few blocks (long texts, member arrays), so their slabs are kept small to
// waste little when only a block or two is taken.
size_t SlabBytes(size_t slot) { return slot <= 64 ? 8192 : kSlabHeader + 16 * slot; }
constexpr size_t kClasses = kMaxSlot / 16;
static_assert(sizeof(Slab *) <= kSlotHeader, "slot header holds a pointer");

Slab *g_roomy[kClasses];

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
    taken = static_cast<uint8_t *>(g_systemCalls.malloc(size + kSlotHeader));
    if (taken == nullptr) return nullptr;
    Slab *none = nullptr;
    memcpy(taken, &none, sizeof none);
    return taken + kSlotHeader;
  }
  Slab **head = &g_roomy[slot / 16 - 1];
  Slab *slab = *head;
  if (slab == nullptr) {
    size_t bytes = SlabBytes(slot);
    slab = static_cast<Slab *>(g_systemCalls.malloc(bytes));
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

void SlabFree(void *address) {
  uint8_t *taken = static_cast<uint8_t *>(address) - kSlotHeader;
  Slab *slab;
  memcpy(&slab, taken, sizeof slab);
  if (slab == nullptr) {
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
    g_systemCalls.free(slab);
  }
}
