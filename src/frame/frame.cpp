#include "frame/frame.h"

namespace {

uintptr_t g_instanceSlots[kLivePageSlots];

}  // namespace

LiveSet g_liveInstances = {{g_instanceSlots}, {}, kLivePageBits, 0};

// Nothing is set up at load: all state is per process and starts empty.
// What callers leave open at an unload by FreeLibrary the Windows platform
// file frees (its DllMain), since a process has few movable handles.
int AbmStartup(void *, unsigned long, void *) { return 1; }
