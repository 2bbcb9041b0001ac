// Slab allocator for the memory-service blocks of the POSIX build.  Slabs
// and large blocks are taken from the heap through the system-call table.
#pragma once

#include <cstddef>

// A block of 1..65535 bytes that stays at one address; not zero-filled.
// With `alone` the block is a heap allocation of its own rather than a slot
// of a slab.  Null when the heap is out of memory.
void *SlabAlloc(size_t size, bool alone);
// Releases a block from SlabAlloc, whichever way it was taken.  With `keep`
// an emptied slab or a large block may stay in the reserve for the next
// allocations instead of going back to the heap.
void SlabFree(void *address, bool keep);
// The reserve's size, and its release to the heap.
size_t SlabReserveBytes();
void SlabReleaseReserve();
