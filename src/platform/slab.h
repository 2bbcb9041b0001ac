// Slab allocator for the memory-service blocks of the POSIX build.
#pragma once

#include <cstddef>

// A block of 1..65535 bytes that stays at one address; not zero-filled.
// Null when the heap is out of memory.
void *SlabAlloc(size_t size);
// Releases a block from SlabAlloc.
void SlabFree(void *address);
