#include "frame/frame.h"

namespace {

uintptr_t g_instanceSlots[kLivePageSlots];

}  // namespace

LiveSet g_liveInstances = {{g_instanceSlots}, {}, kLivePageBits, 0};

// Nothing is set up at load and nothing released at unload: all state is
// per process and starts empty.
int AbmStartup(void *, unsigned long, void *) { return 1; }
